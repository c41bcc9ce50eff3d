// The target that builds a shared precompiled header (cmake/Dcs.cmake): its only source; the
// test programs' one takes its main from GoogleTest.
