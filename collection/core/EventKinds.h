// The event kinds of the collection service, in one place.
//
// The stand-alone service numbers them 0 (EVT_EMPTY) to 22 (EVT_CHANGE_SYS_TIME). The
// in-process build (compiled with DCS_INPROC_EVENT_KINDS) has no empty kind and no HMI start
// and stop kinds and numbers the others 1 to 20; code that creates or tests a kind uses the
// names only, so it compiles for either numbering.
#pragma once

#include <cstdint>

#if defined(DCS_INPROC_EVENT_KINDS)

enum tagEventType : std::int32_t {
    EVT_VISI = 1,
    EVT_TIMER = 2,
    EVT_PROG_START = 3,
    EVT_BEFORE_SHIFT_END = 4,
    EVT_SHIFT_END = 5,
    EVT_SHUT_DOWN = 6,
    EVT_FINISH_OLD_SHIFT_FILES = 7,
    EVT_CREATE_SHIFT_INFO = 8,
    EVT_BEFORE_FILE_MOVE = 9,
    EVT_FILE_MOVE = 10,
    EVT_AFTER_FILE_MOVE = 11,
    EVT_UPDATE_EXISTING_FILES = 12,
    EVT_CREATE_NEW_SHIFT_FILES = 13,
    EVT_SHIFT_START = 14,
    EVT_BEFORE_BRAND_CHANGE = 15,
    EVT_CHANGE_BRAND_INFO = 16,
    EVT_BRAND_CHANGE = 17,
    EVT_PLC_READY_CHANGED = 18,
    EVT_WRITE_SYS_TIME_CHANGED = 19,
    EVT_CHANGE_SYS_TIME = 20,
};
// The kind of an entry that carries no event (it has no name in this build).
constexpr std::int32_t EVT_NO_EVENT = 0;
constexpr std::int32_t EVT_FIRST_NAMED = 1;
constexpr std::int32_t EVT_LAST_NAMED = 20;

#else

enum tagEventType : std::int32_t {
    EVT_EMPTY = 0,
    EVT_VISI = 1,
    EVT_TIMER = 2,
    EVT_PROG_START = 3,
    EVT_VISI_START = 4,
    EVT_VISI_STOP = 5,
    EVT_BEFORE_SHIFT_END = 6,
    EVT_SHIFT_END = 7,
    EVT_SHUT_DOWN = 8,
    EVT_FINISH_OLD_SHIFT_FILES = 9,
    EVT_CREATE_SHIFT_INFO = 10,
    EVT_BEFORE_FILE_MOVE = 11,
    EVT_FILE_MOVE = 12,
    EVT_AFTER_FILE_MOVE = 13,
    EVT_UPDATE_EXISTING_FILES = 14,
    EVT_CREATE_NEW_SHIFT_FILES = 15,
    EVT_SHIFT_START = 16,
    EVT_BEFORE_BRAND_CHANGE = 17,
    EVT_CHANGE_BRAND_INFO = 18,
    EVT_BRAND_CHANGE = 19,
    EVT_PLC_READY_CHANGED = 20,
    EVT_WRITE_SYS_TIME_CHANGED = 21,
    EVT_CHANGE_SYS_TIME = 22,
};
constexpr std::int32_t EVT_NO_EVENT = EVT_EMPTY;
constexpr std::int32_t EVT_FIRST_NAMED = 0;
constexpr std::int32_t EVT_LAST_NAMED = 22;

#endif

// The name of a kind ("EVT_TIMER") as traces print it; null for a kind without a name.
const char* GetEventTypeName(std::int32_t nEventType) noexcept;
