// Access files read through the Jet reader, checked against Debian's mdbtools programs.
#include "platform/dao/Dao.h"
#include "platform/dao/tests/DaoTestSupport.h"

#include <gtest/gtest.h>
#include <mdbtools.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <map>

// Compares what the DAO classes return for two Access fixtures with what mdbtools prints for the
// same files. The helpers form one path: a program's output is captured, split into cells or
// lines, and held against recordset values by a comparison that depends on the value's type. The
// tests use it on read-only opening, on the SQLite copy that compacting writes, and on damaged
// files. Fixtures are only read; copies and damaged variants go to a scratch directory. The damage
// test also redirects the process's standard output for a while, so its steps depend on their
// order.
extern char** environ;

using namespace daotest;

namespace
{

// Runs a program with an argument vector (no shell) and returns its standard output.
std::string RunProgram(const std::vector<std::string>& args)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The vector only borrows the strings' buffers, so args must outlive the spawn. The null
    // pushed last ends the list, as the exec family requires.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its own write end before reading. While any write end is open, read
    // waits for more instead of returning 0, and the loop would never finish.
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Reaping comes after the pipe is drained: a child with more output than the pipe holds would
    // block on writing while the parent waited for it. The exit status is not kept, so a failed
    // program shows up as short or empty output.
    if (rc == 0) waitpid(pid, nullptr, 0);
    return out;
}

// The quoted flag separates an empty text, exported as "", from Null, exported as nothing at all.
struct Cell {
    std::string text;
    bool quoted = false;
};

// mdb-export's CSV: quoted texts with doubled quotes, line ends inside quotes kept.
std::vector<std::vector<Cell>> ParseCsv(const std::string& s)
{
    // There is one row with one cell from the start, so the back().back() in the loop is valid
    // even for the first character.
    std::vector<std::vector<Cell>> rows(1);
    rows.back().emplace_back();
    bool inQuotes = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Fetched anew for each character, because adding a cell or a row can move the one
        // referred to before.
        Cell& cell = rows.back().back();
        if (inQuotes) {
            // Inside quotes a pair of quotes stands for one, and the second is skipped: "a""b"
            // becomes a"b. A single quote ends the quoted part.
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                cell.text += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                cell.text += c;
            }
        } else if (c == '"') {
            inQuotes = true;
            cell.quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            rows.emplace_back();
            rows.back().emplace_back();
        } else if (c != '\r') {
            cell.text += c;
        }
    }
    // A final line end has already opened another row holding one bare empty cell, which is
    // dropped here. So "a\n" gives one row and empty input gives none. Only the last row is
    // tested, so an earlier row with a lone Null stays.
    if (rows.back().size() == 1 && rows.back()[0].text.empty() && !rows.back()[0].quoted) rows.pop_back();
    return rows;
}

// Does the exported text show the value? (mdbtools prints a date it cannot place, before
// 1899-12-30 or after about 2700, as "1900-01-00 00:00:00".)
bool Matches(const Cell& cell, const COleVariant& v, std::string& shown)
{
    // Each case fills shown before it compares, since callers use it both for failure messages and
    // as a row key.
    switch (v.vt) {
    case VT_NULL:
        shown = "Null";
        return cell.text.empty() && !cell.quoted;
    case VT_BSTR:
        shown = Text(v);
        return cell.quoted && cell.text == shown;
    case VT_DATE:
        shown = COleDateTime(v.date).Format("%Y-%m-%d %H:%M:%S");
        // OLE dates count days from 1899-12-30, so a negative value lies before that day. The
        // placeholder text is accepted only for values outside the range tested here; an ordinary
        // date exported that way is a mismatch.
        if (cell.text == "1900-01-00 00:00:00") return v.date < 0 || v.date > 1e6;
        return cell.text == shown;
    case VT_BOOL:
        shown = v.boolVal ? "1" : "0";
        return cell.text == shown;
    case VT_UI1:
    case VT_I2:
    case VT_I4:
        shown = std::to_string(Long(v));
        return cell.text == shown;
    case VT_CY:
        shown = std::to_string(v.cyVal.int64);
        // Currency is an integer count of ten-thousandths: an exported 18.5 becomes 185000.
        // Rounding, not truncation, absorbs the error of the binary double. The shown text is the
        // scaled integer.
        return std::llround(std::stod(cell.text) * 10000) == v.cyVal.int64;
    case VT_R4:
    case VT_R8: {
        const double d = v.vt == VT_R4 ? v.fltVal : v.dblVal;
        shown = std::to_string(d);
        // The tolerance is absolute up to 1 and relative above it: 0.000001 for 0.5, but 0.002 for
        // 2000. This allows for the limited digits of a printed number.
        return std::fabs(std::stod(cell.text) - d) <= 1e-6 * std::max(1.0, std::fabs(d));
    }
    default:
        shown = "vt " + std::to_string(v.vt);
        return false;
    }
}

// Only text ended by a line feed counts as a line: "a\nb\n" gives a and b, and a tail without a
// line feed is left out.
std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t p; (p = s.find('\n', start)) != std::string::npos; start = p + 1)
        out.push_back(s.substr(start, p - start));
    return out;
}

void ExpectTableAsExported(CDaoDatabase& db, const std::string& file, const std::string& table)
{
    // Must stay the same as the format in Matches, which compares dates as text.
    const char* fmt = "%Y-%m-%d %H:%M:%S";
    const auto rows = ParseCsv(RunProgram({"mdb-export", "-D", fmt, "-T", fmt, file, table}));
    // Row 0 holds the column names, so at least one data row is required. A failed ASSERT leaves
    // only this function, and the calling test goes on to its next table.
    ASSERT_GT(rows.size(), 1u) << "mdb-export printed nothing for " << table;
    CDaoRecordset rs(&db);
    rs.Open(dbOpenSnapshot, table.c_str());
    ASSERT_EQ(static_cast<size_t>(rs.GetFieldCount()), rows[0].size());
    for (size_t f = 0; f < rows[0].size(); ++f) {
        CDaoFieldInfo fi;
        rs.GetFieldInfo(static_cast<int>(f), fi);
        EXPECT_EQ(fi.m_strName, rows[0][f].text);
    }
    // Rows are matched by their first field (the file's key): the order of rows without
    // ORDER BY is the engine's.
    std::map<std::string, std::vector<COleVariant>> mine;
    for (; !rs.IsEOF(); rs.MoveNext()) {
        std::vector<COleVariant> row;
        for (short f = 0; f < rs.GetFieldCount(); ++f)
            row.push_back(rs.GetFieldValue(f));
        std::string key;
        // Called only to have the value written into key; the result is ignored. The blank cell
        // would make std::stod throw for a currency or floating-point value, so the first field
        // has to be of another type.
        Matches(Cell{}, row[0], key);
        if (row[0].vt == VT_I4 || row[0].vt == VT_I2) key = std::to_string(Long(row[0]));
        // emplace refuses a key already present, so two rows with the same first field are
        // reported here instead of one hiding the other.
        EXPECT_TRUE(mine.emplace(key, std::move(row)).second) << table << ": key " << key << " twice";
    }
    // Together with the lookup of each exported row below, equal counts also rule out extra rows
    // on the DAO side. The 1 is the header row.
    EXPECT_EQ(mine.size(), rows.size() - 1) << table;
    for (size_t r = 1; r < rows.size(); ++r) {
        auto it = mine.find(rows[r][0].text);
        ASSERT_NE(it, mine.end()) << table << ": no row " << rows[r][0].text;
        for (size_t f = 0; f < rows[r].size(); ++f) {
            std::string shown;
            EXPECT_TRUE(Matches(rows[r][f], it->second[f], shown))
                << table << " row " << rows[r][0].text << " field " << rows[0][f].text << ": export '"
                << rows[r][f].text << "', read " << shown;
        }
    }
}

std::vector<std::string> TableNames(CDaoDatabase& db)
{
    std::vector<std::string> names;
    for (short i = 0; i < db.GetTableDefCount(); ++i) {
        CDaoTableDefInfo info;
        db.GetTableDefInfo(i, info);
        names.push_back(info.m_strName);
    }
    return names;
}

} // namespace

TEST(JetFiles, ReadOnlyOpenShowsWhatMdbtoolsShows)
{
    for (const char* name : {"nwind.mdb", "DateTestDatabase.mdb"}) {
        const std::string file = Fixture(name);
        CDaoDatabase db;
        // The same object is opened again on the next line, so a refused Open must also leave it
        // reusable.
        EXPECT_EQ(DaoError([&] { db.Open(file.c_str()); }), 3027) << name; // not for writing
        db.Open(file.c_str(), FALSE, TRUE);
        EXPECT_FALSE(db.CanUpdate());
        // The vectors are compared element by element, so the order of the tables has to agree
        // too.
        EXPECT_EQ(TableNames(db), Lines(RunProgram({"mdb-tables", "-1", file}))) << name;
    }
    CDaoDatabase nwind, dates;
    nwind.Open(Fixture("nwind.mdb").c_str(), FALSE, TRUE);
    dates.Open(Fixture("DateTestDatabase.mdb").c_str(), FALSE, TRUE);
    ExpectTableAsExported(nwind, Fixture("nwind.mdb"), "Customers");
    ExpectTableAsExported(nwind, Fixture("nwind.mdb"), "Orders");
    ExpectTableAsExported(nwind, Fixture("nwind.mdb"), "Products");
    ExpectTableAsExported(dates, Fixture("DateTestDatabase.mdb"), "DateTest");

    // The dates mdbtools cannot print are whole here.
    CDaoRecordset rs(&dates);
    rs.Open(dbOpenSnapshot, "SELECT * FROM DateTest WHERE IDCol = 2");
    EXPECT_EQ(COleDateTime(rs.GetFieldValue("DateTimeCol").date).GetYear(), 9999);

    // Field definitions, keys and every kind of read work on the file.
    CDaoTableDef td(&nwind);
    td.Open("Customers");
    CDaoFieldInfo id;
    td.GetFieldInfo("CustomerID", id);
    EXPECT_EQ(id.m_nType, dbText);
    EXPECT_EQ(id.m_lSize, 5);
    CDaoRecordset orders(&nwind);
    // Despite its name this recordset reads Customers, the table td was opened on.
    orders.Open(&td);
    // Seek searches through the current index, so the index is chosen first.
    orders.SetCurrentIndex("PrimaryKey");
    COleVariant key("bonap");
    ASSERT_TRUE(orders.Seek("=", &key));
    EXPECT_EQ(Text(orders.GetFieldValue("City")), "Marseille");
    // The refusal comes from Edit itself, before any field is set.
    EXPECT_EQ(DaoError([&] { orders.Edit(); }), 3027);
    CDaoRecordset q(&nwind);
    q.Open(dbOpenSnapshot, "SELECT Products.ProductName, Categories.CategoryName AS Cat FROM Categories INNER JOIN "
                           "Products ON Categories.CategoryID = Products.CategoryID WHERE Products.Discontinued = True "
                           "ORDER BY Products.ProductName");
    ASSERT_FALSE(q.IsEOF());
    EXPECT_EQ(Text(q.GetFieldValue("ProductName")), "Alice Mutton");
    // The search names the column by its alias from the query and uses the Jet wildcard *.
    ASSERT_TRUE(q.FindFirst("Cat Like 'Bev*'"));
}

TEST(JetFiles, CompactDatabaseWritesTheSqliteForm)
{
    // Declared before the databases and therefore destroyed after them, so the copy is closed
    // before its directory object goes.
    ScratchDir dir;
    const std::string out = dir.File("nwind.mdb");
    CDaoWorkspace::CompactDatabase(Fixture("nwind.mdb").c_str(), out.c_str());
    // The SQLite header is 16 bytes, these 15 characters and a zero byte; only the text is
    // compared.
    EXPECT_EQ(ReadFile(out).substr(0, 15), "SQLite format 3");
    CDaoDatabase jet, lite;
    jet.Open(Fixture("nwind.mdb").c_str(), FALSE, TRUE);
    lite.Open(out.c_str());
    ASSERT_EQ(TableNames(jet), TableNames(lite));
    for (const std::string& table : TableNames(jet)) {
        CDaoRecordset a(&jet), b(&lite);
        a.Open(dbOpenSnapshot, table.c_str());
        b.Open(dbOpenSnapshot, table.c_str());
        ASSERT_EQ(a.GetFieldCount(), b.GetFieldCount()) << table;
        long rows = 0;
        // Both recordsets advance together and rows are paired by position, so the copy must
        // return them in the same order as the source.
        for (; !a.IsEOF(); a.MoveNext(), b.MoveNext(), ++rows) {
            ASSERT_FALSE(b.IsEOF()) << table;
            for (short f = 0; f < a.GetFieldCount(); ++f)
                EXPECT_TRUE(SameValue(a.GetFieldValue(f), b.GetFieldValue(f)))
                    << table << " row " << rows << " field " << f;
        }
        EXPECT_TRUE(b.IsEOF()) << table;
        // A snapshot's record count is dependable only once its end has been reached, which the
        // loop has just done.
        EXPECT_EQ(rows, b.GetRecordCount()) << table;
    }
    EXPECT_EQ(jet.GetRelationCount(), lite.GetRelationCount());
    // Without this, two files reporting no relations would pass the equality above.
    EXPECT_GT(lite.GetRelationCount(), 0);
    // The copy is writable, and its enforced relations hold.
    CDaoRecordset p(&lite);
    p.Open(dbOpenTable, "Products");
    // Edit opens the current record for change, SetFieldValue alters the buffer, and Update stores
    // it; the calls only work in this order.
    p.Edit();
    p.SetFieldValue("ProductName", "Tea");
    p.Update();
    // Products still refer to their categories, so deleting all categories must fail.
    EXPECT_EQ(DaoError([&] { lite.Execute("delete * from Categories"); }), 3200);
}

namespace
{

// The number and text of the DAO error a call throws.
std::pair<long, std::string> DaoFailure(const std::function<void()>& f)
{
    try {
        f();
    } catch (CDaoException* e) {
        std::pair<long, std::string> got{-1, ""};
        if (e->m_pErrorInfo) got = {e->m_pErrorInfo->m_lErrorCode, e->m_pErrorInfo->m_strDescription};
        // MFC exceptions are thrown as pointers and released with Delete. The code and text were
        // copied into got beforehand.
        e->Delete();
        return got;
    }
    return {0, ""};
}

// The pages of a Jet file whose type byte is `type` and whose owner (bytes 4..7, the table
// definition page of a data page) is `owner` (any owner when negative).
std::vector<size_t> PagesOf(const std::string& bytes, size_t pageSize, unsigned char type, long owner)
{
    std::vector<size_t> pages;
    // Page 0, the file header, is skipped, and an incomplete page at the end is not examined.
    for (size_t p = 1; (p + 1) * pageSize <= bytes.size(); ++p) {
        const unsigned char* pg = reinterpret_cast<const unsigned char*>(bytes.data()) + p * pageSize;
        // The owner is stored low byte first: 2, 1, 0, 0 is 2 + 256 = 258. The top byte is widened
        // before its shift, so that a 64-bit long keeps a value of 0x80 or more positive.
        const long own = pg[4] | pg[5] << 8 | pg[6] << 16 | static_cast<long>(pg[7]) << 24;
        if (pg[0] == type && (owner < 0 || own == owner)) pages.push_back(p);
    }
    return pages;
}

} // namespace

// A cut or damaged file is refused as a whole, never shown with fewer tables or rows, and
// what libmdb says about it stays out of the program's output.
TEST(JetFiles, DamagedFileIsRefused)
{
    const std::string whole = ReadFile(Fixture("nwind.mdb"));
    const size_t page = whole.at(0x14) == 0 ? 2048 : 4096; // Jet 3 or Jet 4
    ASSERT_EQ(whole.size() % page, 0u);
    // Page 2 holds the definition of the catalogue table, so the data pages it owns list the
    // file's objects.
    const std::vector<size_t> catalogue = PagesOf(whole, page, 0x01, 2);
    const std::vector<size_t> definitions = PagesOf(whole, page, 0x02, -1);
    ASSERT_FALSE(catalogue.empty());
    ASSERT_GT(definitions.size(), 5u);
    // Works on a fresh copy each time, so the cases do not add up and whole stays intact. The
    // length is unchanged, which leaves the page contents as the only sign of damage.
    auto zeroed = [&](const std::vector<size_t>& pages) {
        std::string s = whole;
        for (size_t p : pages)
            std::fill(s.begin() + static_cast<long>(p * page), s.begin() + static_cast<long>((p + 1) * page), '\0');
        return s;
    };
    // The definition and data pages of the largest table, as libmdb's catalogue places it
    // (a file keeps freed pages of its tables too: every other page hits some in use).
    size_t details = 0;
    if (MdbHandle* mdb = mdb_open(Fixture("nwind.mdb").c_str(), MDB_NOFLAGS)) {
        mdb_read_catalog(mdb, MDB_TABLE);
        for (unsigned i = 0; i < mdb->num_catalog; ++i) {
            auto* e = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
            if (std::string(e->object_name) == "Order Details") details = e->table_pg;
        }
        // The catalogue entries belong to the handle; the page number was copied out before it
        // closes.
        mdb_close(mdb);
    }
    ASSERT_NE(std::find(definitions.begin(), definitions.end(), details), definitions.end());
    const std::vector<size_t> data = PagesOf(whole, page, 0x01, static_cast<long>(details));
    ASSERT_GT(data.size(), 10u);
    std::vector<size_t> everyOther;
    for (size_t i = 0; i < data.size(); i += 2)
        everyOther.push_back(data[i]);
    // The cut at a page end rounds down by integer division: for five pages of 4096 bytes, half is
    // 10240 and the cut falls at 8192. Such a file has no partial page to give it away.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a quarter", whole.substr(0, whole.size() / 4)},
        {"a half", whole.substr(0, whole.size() / 2)},
        {"a half, at a page end", whole.substr(0, whole.size() / 2 / page * page)},
        {"a zeroed catalogue page", zeroed({catalogue.back()})},
        {"a zeroed table definition", zeroed({details})},
        {"some zeroed data pages", zeroed(everyOther)},
    };

    ScratchDir dir;
    const std::string out = dir.File("stdout.txt");
    // Results are collected and checked only after standard output is restored; a failure reported
    // during the redirection would land in the sink file.
    std::vector<std::pair<long, std::string>> got;
    std::vector<std::string> files;
    // Text already buffered has to go out now, or it would be written to the sink and counted as
    // libmdb's.
    fflush(stdout);
    const int savedOut = dup(1);
    const int sink = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(sink, 1);
    for (auto& [name, bytes] : cases) {
        files.push_back(dir.File(std::string(name) + ".mdb"));
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before Open reads it.
        std::ofstream(files.back(), std::ios::binary) << bytes;
        got.push_back(DaoFailure([&] {
            CDaoDatabase db;
            db.Open(files.back().c_str(), FALSE, TRUE);
        }));
    }
    // Flushed while descriptor 1 still points at the sink, so that buffered library output is
    // caught there and not released after the restore.
    fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    close(sink);

    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].first, 3343) << cases[i].first;
        // The error text must name the damaged file, not just carry the right code.
        EXPECT_NE(got[i].second.find(files[i]), std::string::npos) << cases[i].first << ": " << got[i].second;
    }
    EXPECT_EQ(ReadFile(out), "");

    // The whole file still opens with every table mdbtools lists, each with its rows.
    CDaoDatabase db;
    db.Open(Fixture("nwind.mdb").c_str(), FALSE, TRUE);
    EXPECT_EQ(TableNames(db), Lines(RunProgram({"mdb-tables", "-1", Fixture("nwind.mdb")})));
    for (const std::string& table : TableNames(db)) {
        CDaoRecordset rs(&db);
        // The brackets let names with spaces, such as Order Details, through the SQL parser.
        rs.Open(dbOpenSnapshot, ("SELECT count(*) FROM [" + table + "]").c_str());
        // mdb-count ends its number with a line feed, hence the one added here. Writing short{0}
        // keeps the argument a field index, as a literal 0 could also convert to a null pointer.
        EXPECT_EQ(std::to_string(Long(rs.GetFieldValue(short{0}))) + "\n",
                  RunProgram({"mdb-count", Fixture("nwind.mdb"), table}))
            << table;
    }
}
