// Mounts and file access on archives built byte by byte in the test,
// including damaged and hostile directories. Mounts are never given back, so
// every case runs in a child process of its own.
#include "tests/support/files.h"
#include "afs/afs.h"
#include "tests/support/zop_stream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs body in a child; its failures are printed there and fail the test here.
template <class F>
void isolated(F body)
{
    // Output still buffered here would be copied into the child and printed by both processes, so
    // both streams are emptied before the fork.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        // _exit skips destructors and exit handlers, so the child neither runs on into the
        // remaining tests nor tears down the fixture it shares with the parent. It does not flush
        // stdio either, hence the fflush before it.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, from a crash or an alarm, has no exit code: WIFEXITED is false
    // then, and the test fails too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed in the child process (see above)";
}

// Appends v as four bytes, lowest first: 513 becomes 01 02 00 00. The shift works on the unsigned
// value, so a negative v gives its two's complement bytes, -1 being ff four times.
void put32(std::string& s, int32_t v)
{
    for (int k = 0; k < 4; k++)
        s += char(uint32_t(v) >> (8 * k) & 0xff);
}

// One directory entry; the name field is padded with NULs unless it is
// exactly 72 bytes.
struct Entry {
    std::string name;
    int32_t offset;
    int32_t size;
};

// An entry takes 80 bytes: 72 of name, then offset and size. A longer name is cut at 72, and one
// of exactly 72 fills the field and leaves no NUL to end it.
std::string directory(const std::vector<Entry>& entries)
{
    std::string d;
    for (const Entry& e : entries) {
        std::string field = e.name.substr(0, 72);
        field.resize(72, '\0');
        d += field;
        put32(d, e.offset);
        put32(d, e.size);
    }
    return d;
}

// Archives from (name, stored bytes, size) triples, offsets filled in.
struct Item {
    std::string name;
    std::string stored;
    int32_t size;
};

// The count comes first, then the directory, then the data, and offsets are counted from the start
// of the data. With items of 2 and 3 bytes the offsets are 0 and 2, but the data starts at byte 4
// + 2 * 80 = 164, so the second item lies at byte 166 of the file.
std::string make_dat(const std::vector<Item>& items, int32_t count = -1)
{
    std::vector<Entry> entries;
    std::string data;
    for (const Item& it : items) {
        entries.push_back({it.name, int32_t(data.size()), it.size});
        data += it.stored;
    }
    std::string a;
    put32(a, count >= 0 ? count : int32_t(items.size()));
    return a + directory(entries) + data;
}

// The data comes first and the count last, so a reader has to work back from the end, and offsets
// are counted from the start of the file. With items of 4 and 6 bytes the offsets are 0 and 4, the
// directory starts at byte 10 and the count at 10 + 2 * 80 = 170.
std::string make_pak(const std::vector<Item>& items, int32_t count = -1)
{
    std::vector<Entry> entries;
    std::string a;
    for (const Item& it : items) {
        entries.push_back({it.name, int32_t(a.size()), it.size});
        a += it.stored;
    }
    a += directory(entries);
    put32(a, count >= 0 ? count : int32_t(items.size()));
    return a;
}

std::string packed(const std::string& text)
{
    zoptest::Stream s;
    s.text(text).mark(true);
    return {s.w.bytes.begin(), s.w.bytes.end()};
}

Item plain_item(const std::string& name, const std::string& bytes)
{
    return {name, bytes, int32_t(bytes.size())};
}
// The size is the length of the text, not of the packed bytes: the unpacker's output is measured
// against it.
Item packed_item(const std::string& name, const std::string& text)
{
    return {name, packed(text), int32_t(text.size())};
}

// An empty file gives "" and a failed open "(null)", so a test can tell the two apart. The handle
// is left open.
std::string contents(afs_FILE* f)
{
    return f ? std::string(f->ptr, size_t(f->size)) : "(null)";
}

// Reads n bytes from a positioned stream.
std::string read_stream(FILE* f, size_t n)
{
    // An archive's stream runs on past the entry, so the caller must give the length. A short read
    // yields a fixed text that no test expects.
    std::string s(n, '\0');
    return std::fread(s.data(), 1, n, f) == n ? s : "(short)";
}

class Afs : public testing::Test {
protected:
    // Must stay ahead of dir and prefix, which are initialised from it in order of declaration.
    testfiles::TempDir temp{"afs_test"};
    fs::path dir = temp.path();
    std::string prefix = temp.path() + "/"; // the directory mount's prefix

    std::string write(const std::string& name, const std::string& bytes)
    {
        fs::create_directories((dir / name).parent_path());
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
};

TEST_F(Afs, MountCounts)
{
    struct Case {
        const char* what;
        int type;
        int32_t count;
        int result;
        const char* printed;
    };
    const Case cases[] = {
        {"PAK count 0", AFS_PAK, 0, 0, ""},
        {"PAK count -1", AFS_PAK, -1, 0, ""},
        {"PAK count 513", AFS_PAK, 513, 0, ""},
        {"PAK count 512", AFS_PAK, 512, 1, "AFS Init: PAK contains 512 files.\n"},
        {"DAT count 0", AFS_DAT, 0, 0, ""},
        {"DAT count -1", AFS_DAT, -1, 0, ""},
        {"DAT count 513", AFS_DAT, 513, 0, ""},
        {"DAT count 512", AFS_DAT, 512, 1, "AFS Init: DAT contains 512 files.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 513 entries on disk, so that only the count decides.
        std::vector<Item> items;
        for (int k = 0; k < 513; k++)
            items.push_back(plain_item("f" + std::to_string(k), "x"));
        const std::string path = write("a", c.type == AFS_PAK ? make_pak(items, c.count) : make_dat(items, c.count));
        isolated([&] {
            testing::internal::CaptureStdout();
            EXPECT_EQ(afs_init(path.c_str(), c.type), c.result);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        });
    }
}

TEST_F(Afs, MountFailures)
{
    // The length is given because the literal holds NULs, and the string would otherwise end after
    // one byte. As the count is the whole file, it reads as 5 from the front, as in a DAT, and
    // from the back, as in a PAK.
    const std::string tiny = write("tiny.pak", std::string("\x05\x00\x00\x00", 4)); // 5 entries, no directory
    const std::string good = write("good.pak", make_pak({plain_item("a", "A")}));
    isolated([&] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(afs_init((prefix + "missing.pak").c_str(), AFS_PAK), 0);
        EXPECT_EQ(afs_init(tiny.c_str(), AFS_PAK), 0);
        EXPECT_EQ(afs_init(tiny.c_str(), AFS_DAT), 0);
        EXPECT_EQ(afs_init(good.c_str(), 7), 0);
        // A folder is not looked for when it is mounted, so even a path that does not exist counts
        // as a success.
        EXPECT_EQ(afs_init("/no/such/dir/", AFS_DIR), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    });
}

// Mounts that failed count towards the 16.
TEST_F(Afs, OnlyARegularFileIsMounted)
{
    // Without a writer, opening the FIFO would wait for ever: the child has
    // 5 s before its alarm ends it.
    const std::string fifo = prefix + "fifo.pak";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = prefix + "folder.pak";
    fs::create_directory(folder);
    for (const std::string& path : {fifo, folder}) {
        SCOPED_TRACE(path);
        isolated([&] {
            // A pending alarm is not inherited through fork, so it is set in the child. Its signal
            // ends the child without an exit code, which isolated reports as a failure.
            alarm(5);
            testing::internal::CaptureStderr();
            EXPECT_EQ(afs_init(path.c_str(), AFS_PAK), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": not a regular file, not mounted\n");
        });
    }
}

TEST_F(Afs, SeventeenthMount)
{
    isolated([&] {
        testing::internal::CaptureStdout();
        // Even rounds mount a folder, which succeeds, and odd rounds an archive that is not there,
        // which fails: eight of each.
        for (int k = 0; k < 16; k++)
            afs_init(k % 2 ? "/nonexistent.pak" : "", k % 2 ? AFS_PAK : AFS_DIR);
        // A folder mount would succeed in a free slot, so the refusal shows that the eight
        // failures took slots as well.
        EXPECT_EQ(afs_init("", AFS_DIR), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Too many filesystems!\n");
    });
}

TEST_F(Afs, LookupOrder)
{
    write("maps/both.raw", "loose both");
    write("maps/loose.raw", "loose only");
    // Lies beneath the archive's broken entry of the same name. If the search went on after a
    // failed load, this text would come back instead of null.
    write("maps/bad.raw", "loose bad");
    const std::string pak = write("z.pak",
        make_pak({
            packed_item("maps/both.raw", "archive both"),
            packed_item("maps/dup.raw", "first"),
            packed_item("maps/dup.raw", "second"),
            packed_item("maps/Case.raw", "upper"),
            packed_item("maps/case.raw", "lower"),
            {"maps/bad.raw", std::string(40, '\0'), 5},
        }));
    isolated([&] {
        afs_init(prefix.c_str(), AFS_DIR);
        testing::internal::CaptureStdout();
        ASSERT_EQ(afs_init(pak.c_str(), AFS_PAK), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "AFS Init: PAK contains 6 files.\n");
        struct Case {
            const char* name;
            std::string expected;
            std::string printed;
        };
        const Case cases[] = {
            {"maps/both.raw", "archive both", ""},
            {"maps/loose.raw", "loose only", ""},
            {"maps/dup.raw", "first", ""},
            {"maps/Case.raw", "upper", ""},
            {"maps/case.raw", "lower", ""},
            {"maps/CASE.raw", "(null)", ""},
            {"maps/none.raw", "(null)", ""},
            // A hit that fails to load ends the search.
            {"maps/bad.raw", "(null)", "Bad LITERAL table\nUNZOP error: -1\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            testing::internal::CaptureStdout();
            afs_FILE* f = afs_fopen(c.name, "rb");
            // The capture ends before the other checks, as it would otherwise swallow their
            // failure messages.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
            EXPECT_EQ(contents(f), c.expected);
            if (f) {
                EXPECT_EQ(f->pos, 0);
            }
            afs_fclose(f);
        }
        // A loose file through afs_fopen2 is a stream of its own.
        FILE* s = afs_fopen2("maps/loose.raw", "rb");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_stream(s, 10), "loose only");
        EXPECT_EQ(afs_fclose2(s), 0);
    });
}

TEST_F(Afs, EmptyFiles)
{
    write("empty.raw", "");
    const std::string pak = write("e.pak", make_pak({packed_item("empty.raw", "")}));
    const std::string dat = write("e.dat", make_dat({plain_item("empty.dat", ""), plain_item("one", "1")}));
    isolated([&] {
        afs_init(prefix.c_str(), AFS_DIR);
        EXPECT_EQ(afs_fopen("empty.raw", "rb"), nullptr); // loose file of length 0
        testing::internal::CaptureStdout();
        afs_init(dat.c_str(), AFS_DAT);
        afs_init(pak.c_str(), AFS_PAK);
        testing::internal::GetCapturedStdout();
        afs_FILE* f = afs_fopen("empty.raw", "rb"); // the PAK's empty entry
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->size, 0);
        EXPECT_EQ(afs_fgetc(f), -1);
        afs_fclose(f);
        // Unlike the PAK's packed entry, an empty DAT entry does not open. The entry after it has
        // the same offset, 0, and opens as usual.
        EXPECT_EQ(afs_fopen("empty.dat", "rb"), nullptr);
        EXPECT_EQ(contents(afs_fopen("one", "rb")), "1");
    });
}

TEST_F(Afs, PositionedStreams)
{
    const std::string pak = write("s.pak",
        make_pak({plain_item("a.jpg", "AAAA"), plain_item("b.jpg", "BBBBBB"), packed_item("c.raw", "packed")}));
    const std::string dat = write("s.dat", make_dat({plain_item("x.jpg", "XX"), plain_item("y.jpg", "YYY")}));
    isolated([&] {
        testing::internal::CaptureStdout();
        afs_init(dat.c_str(), AFS_DAT);
        afs_init(pak.c_str(), AFS_PAK);
        testing::internal::GetCapturedStdout();
        // Places the PAK's own stream at byte 4, just after the four bytes of a.jpg. Its entries
        // share that stream, so a caller has to finish reading one before opening the next.
        FILE* a = afs_fopen2("b.jpg", "rb");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(read_stream(a, 6), "BBBBBB");
        EXPECT_EQ(afs_fclose2(a), 0); // the archive's stream stays open
        FILE* b = afs_fopen2("a.jpg", "rb");
        EXPECT_EQ(b, a);
        EXPECT_EQ(read_stream(b, 4), "AAAA");
        afs_fclose2(b);
        // Unpacking in between moves the same stream; a later open repositions it.
        EXPECT_EQ(contents(afs_fopen("c.raw", "rb")), "packed");
        EXPECT_EQ(read_stream(afs_fopen2("b.jpg", "rb"), 6), "BBBBBB");
        FILE* y = afs_fopen2("y.jpg", "rb");
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(read_stream(y, 3), "YYY");
        EXPECT_EQ(afs_fclose2(nullptr), 0);
    });
}

TEST_F(Afs, HandleReads)
{
    const std::string dat = write("r.dat", make_dat({plain_item("twenty", "abcdefghijklmnopqrst")}));
    isolated([&] {
        testing::internal::CaptureStdout();
        afs_init(dat.c_str(), AFS_DAT);
        testing::internal::GetCapturedStdout();
        afs_FILE* f = afs_fopen("twenty", "rb");
        ASSERT_NE(f, nullptr);
        char buf[64] = {};
        // fread: 16 elements of 2 with 20 left copy 20 and count 10.
        EXPECT_EQ(afs_fread(buf, 2, 16, f), 10);
        EXPECT_EQ(std::string(buf, 20), "abcdefghijklmnopqrst");
        EXPECT_EQ(afs_fread(buf, 2, 16, f), 0);
        afs_fseek(f, 17, 0);
        EXPECT_EQ(afs_fread(buf, 2, 16, f), 1); // 3 bytes left: 3 copied, 1 counted
        EXPECT_EQ(std::string(buf, 3), "rst");
        // The position moves by the 3 bytes copied, not by the one element of 2 that was counted,
        // which would give 19.
        EXPECT_EQ(afs_ftell(f), 20);

        struct Seek {
            int from, offset, whence, expected;
        };
        // Whence is 0 from the start, 1 from the current position and 2 from the end. The result
        // is held between 0 and 20: 20 + 10 stops at 20, and 5 - 9 at 0. An unknown whence, here
        // 7, leaves the position at 5.
        for (const Seek& s : {Seek{5, 3, 0, 3}, Seek{5, 3, 1, 8}, Seek{5, -2, 2, 18}, Seek{5, 10, 2, 20},
                 Seek{5, 100, 0, 20}, Seek{5, 4, 7, 5}, Seek{5, -9, 1, 0}}) {
            afs_fseek(f, s.from, 0);
            // The result is 0 even for a clamped move or an unknown whence, so only afs_ftell
            // tells where the handle stands.
            EXPECT_EQ(afs_fseek(f, s.offset, s.whence), 0);
            EXPECT_EQ(afs_ftell(f), s.expected) << s.offset << " whence " << s.whence;
        }
        afs_fseek(f, 19, 0);
        EXPECT_EQ(afs_fgetc(f), 't');
        EXPECT_EQ(afs_fgetc(f), -1);
        EXPECT_EQ(afs_ftell(f), 20);
        EXPECT_EQ(afs_fclose(f), 0);
        EXPECT_EQ(afs_fclose(nullptr), -1);
    });
}

TEST_F(Afs, HostileDirectories)
{
    const std::string name72(72, 'n');
    // DAT data area: "0123456789" (10 bytes).
    auto dat_with = [](const std::vector<Entry>& entries) {
        std::string a;
        put32(a, int32_t(entries.size()));
        return a + directory(entries) + "0123456789";
    };
    auto pak_with = [](const std::string& data, const std::vector<Entry>& entries) {
        std::string a = data + directory(entries);
        put32(a, int32_t(entries.size()));
        return a;
    };
    const std::string p = packed("ok");
    struct Case {
        const char* what;
        std::string archive;
        int type;
        std::string name;
        std::string fopen, fopen2; // expected contents, "(null)" for none
        std::string printed;
    };
    // The DAT's data area holds 10 bytes, so an entry may end at 10 but not beyond: 7 + 3 opens, 8
    // + 3 does not. The packed text unpacks to 2 bytes, so a size of 5 makes it too short and a
    // size of 1 too long.
    const Case cases[] = {
        {"name field without NUL, exact", dat_with({{name72, 0, 2}}), AFS_DAT, name72, "01", "01", ""},
        {"name field without NUL, longer name", dat_with({{name72, 0, 2}}), AFS_DAT, name72 + "x", "(null)", "(null)",
            ""},
        {"negative size", dat_with({{"e", 0, -1}}), AFS_DAT, "e", "(null)", "(null)", ""},
        {"negative offset", dat_with({{"e", -4, 2}}), AFS_DAT, "e", "(null)", "(null)", ""},
        {"bytes past the end", dat_with({{"e", 8, 3}}), AFS_DAT, "e", "(null)", "(null)", ""},
        {"offset past the end", dat_with({{"e", 11, 0}}), AFS_DAT, "e", "(null)", "(null)", ""},
        {"huge size", dat_with({{"e", 0, 0x7fffffff}}), AFS_DAT, "e", "(null)", "(null)", ""},
        {"last bytes exactly", dat_with({{"e", 7, 3}}), AFS_DAT, "e", "789", "789", ""},
        {"PAK negative offset", pak_with(p, {{"e", -1, 2}}), AFS_PAK, "e", "(null)", "(null)", ""},
        {"PAK offset past the end", pak_with(p, {{"e", 1000, 2}}), AFS_PAK, "e", "(null)", "(null)", ""},
        // A plain PAK entry is only positioned: its size field is not read.
        {"PAK size beyond any stream's reach", pak_with(p, {{"e", 0, 0x7fffffff}}), AFS_PAK, "e", "(null)", "ok", ""},
        {"PAK negative size", pak_with(p, {{"e", 0, -1}}), AFS_PAK, "e", "(null)", "ok", ""},
        {"PAK entry unpacks short", pak_with(p, {{"e", 0, 5}}), AFS_PAK, "e", "(null)", "ok", // stream bytes
            "UNZOP error: entry unpacks to 2 of 5 bytes\n"},
        {"PAK entry unpacks long", pak_with(p, {{"e", 0, 1}}), AFS_PAK, "e", "(null)", "ok", "UNZOP error: -2\n"},
        {"PAK good", pak_with(p, {{"e", 0, 2}}), AFS_PAK, "e", "ok", "ok", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("h", c.archive);
        isolated([&] {
            testing::internal::CaptureStdout();
            // A bad entry does not stop the mount: in each case the archive mounts, and the entry
            // is judged when it is opened.
            ASSERT_EQ(afs_init(path.c_str(), c.type), 1);
            testing::internal::GetCapturedStdout();
            testing::internal::CaptureStdout();
            afs_FILE* f = afs_fopen(c.name.c_str(), "rb");
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
            EXPECT_EQ(contents(f), c.fopen);
            afs_fclose(f);
            FILE* s = afs_fopen2(c.name.c_str(), "rb");
            // A DAT stream is read and compared, but a PAK stream stands at packed bytes, so there
            // "ok" means only that a stream came back.
            if (c.fopen2 == "(null)")
                EXPECT_EQ(s, nullptr);
            else if (c.type == AFS_DAT)
                EXPECT_EQ(s ? read_stream(s, c.fopen2.size()) : "(null)", c.fopen2);
            else
                EXPECT_NE(s, nullptr);
        });
    }
}

} // namespace
