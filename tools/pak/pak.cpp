// pak: builds and inspects the demo's archives. It writes DAT and PAK
// archives from a folder tree, lists them, extracts entries through the same
// calls the demo uses, and packs and unpacks bare packed streams.
#include "afs/afs.h"
#include "tools/common/output.h"
#include "tools/pak/pak_dir.h"
#include "tools/pak/zoppack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pak::Listed;
using pak::stored_plain;

// One byte of the fixed name field is kept back, so the longest name still ends in a zero.
constexpr int MAX_NAME = AFS_NAME_SIZE - 1;

const char* const usage_text =
    "Usage: pak create [--dat|--pak] ARCHIVE DIR\n"
    "       pak list [--dat|--pak] ARCHIVE\n"
    "       pak extract [--dat|--pak] [--plain|--packed] ARCHIVE NAME [OUT]\n"
    "       pak pack IN OUT\n"
    "       pak unpack IN SIZE OUT\n"
    "\n"
    "Builds and inspects the demo's archives.\n"
    "\n"
    "  create    writes ARCHIVE with every regular file under DIR, named by its\n"
    "            path relative to DIR with '/' between the parts (at most 71\n"
    "            characters, at most 512 files). A PAK (the default) stores\n"
    "            entries ending in .jpg plain, to be opened as positioned\n"
    "            streams, and packs every other entry, to be unpacked whole;\n"
    "            --dat writes a DAT archive, which stores everything plain.\n"
    "  list      prints one line per entry in directory order: name, size,\n"
    "            offset. The kind is found from the file; --dat or --pak says it.\n"
    "  extract   writes the entry NAME to OUT, or to standard output, reading it\n"
    "            as the demo does: PAK entries not ending in .jpg are unpacked,\n"
    "            the others read plain. --plain and --packed override that.\n"
    "  pack      packs the bytes of IN into a bare packed stream OUT.\n"
    "  unpack    unpacks the bare packed stream IN, which must give exactly SIZE\n"
    "            bytes, into OUT.\n"
    "\n"
    "Errors go to standard error, one line each; the exit status is 0 on\n"
    "success, 1 when something failed and 2 for a wrong command line. An output\n"
    "file is only put in place once it is complete.\n";

// Hands back 2, the status for a wrong command line, so a caller can return the call itself; fail
// below does the same with 1.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "pak: %s\nTry 'pak --help'.\n", what.c_str());
    return 2;
}

// Reports a failure about a file; the caller returns 1.
int fail(const std::string& file, const std::string& what)
{
    std::fprintf(stderr, "pak: %s: %s\n", file.c_str(), what.c_str());
    return 1;
}

// The whole of a file; an archive must be a regular file (a FIFO or a
// device could block or never end).
std::optional<std::vector<unsigned char>> read_file(const std::string& path, std::string& error, bool archive = false)
{
    // Tells a refused file type apart from a failed open; errno explains just the latter.
    bool not_regular = false;
    FILE* f = archive ? afs_fopen_regular(path.c_str(), not_regular) : std::fopen(path.c_str(), "rb");
    if (!f) {
        error = not_regular ? "not a regular file, so not an archive" : std::strerror(errno);
        return std::nullopt;
    }
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    size_t n;
    try {
        // fread gives 0 at the end of the file and on an error alike, so the loop cannot tell them
        // apart and ferror decides below.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
    } catch (const std::bad_alloc&) {
        // The handle is a bare FILE pointer, so each way out has to close it. Catching the
        // exception here lets the message name the file, where main could say no more than that
        // memory ran out.
        std::fclose(f);
        error = "too large to hold in memory";
        return std::nullopt;
    }
    // The error flag belongs to the stream and must be read before fclose ends it.
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) {
        error = "read error";
        return std::nullopt;
    }
    return data;
}

// Writes bytes to path through a temporary file renamed into place only when
// everything is written; "-" or "" is standard output.
bool write_output(const std::string& path, const unsigned char* data, size_t size, std::string& error)
{
    // Empty data skips fwrite. The flush brings out a failure that buffering would otherwise hide
    // until exit, when the status could no longer tell of it.
    if (path.empty() || path == "-") {
        if ((size && std::fwrite(data, 1, size, stdout) != size) || std::fflush(stdout) != 0) {
            error = "cannot write standard output";
            return false;
        }
        return true;
    }
    return tools::write_in_place(path, {data, size}, error);
}

// Refuses (with the error line) an output that is one of the inputs.
bool output_is_input(const std::string& out, const std::string& in)
{
    // Standard output is never taken for an input. When this returns true the error line is
    // already printed, so callers just return 1.
    if (out.empty() || out == "-" || !tools::same_file(out, in))
        return false;
    fail(out, "is the input " + in + "; not overwritten");
    return true;
}

// Appends the four bytes lowest first, whatever the host's byte order: 300 (0x12C) becomes 2C 01
// 00 00. The cast to unsigned keeps the shift free of sign bits.
void put32(std::vector<unsigned char>& out, int32_t v)
{
    for (int k = 0; k < 4; k++)
        out.push_back(static_cast<unsigned char>(uint32_t(v) >> (8 * k)));
}

// ---- create ---------------------------------------------------------------

struct Source {
    std::string name; // relative, '/' between parts
    fs::path path;
};

// Called back by zop_pack. Inputs under 256 KiB show nothing, nor does a standard error that is no
// terminal. The carriage return makes each percentage overwrite the last: 131072 of 262144 gives
// 50%.
void show_progress(size_t done, size_t total, void*)
{
    if (total >= (size_t(1) << 18) && isatty(2))
        std::fprintf(stderr, "\r  %3d%%", int(done * 100 / std::max<size_t>(total, 1)));
}

// Builds the whole archive in memory and writes it at the end, so a failure on any source leaves
// an existing archive as it was. Data and directory grow in separate buffers because an entry's
// offset depends on the packed sizes before it, while a DAT needs the finished directory in front
// of the data.
int create(const std::string& archive, const std::string& dir, bool dat)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return fail(dir, "not a directory");
    // Works for an archive that does not exist yet, and resolves links and dots so that the
    // comparison in the loop holds however the two paths are spelled.
    const fs::path out_path = fs::weakly_canonical(archive, ec);
    std::vector<Source> sources;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A link that loops or leads where it may not: said, not followed.
        const bool regular = it->is_regular_file(ec);
        if (ec)
            return fail(it->path().string(), ec.message());
        if (!regular)
            continue;
        const fs::path canonical = fs::weakly_canonical(it->path(), ec);
        if (ec)
            return fail(it->path().string(), ec.message());
        if (canonical == out_path)
            continue; // the archive being written, should it lie under DIR
        // A purely textual step: with DIR "data", "data/img/a.jpg" becomes "img/a.jpg". This is
        // the name that extract must be given later.
        const std::string name = it->path().lexically_relative(dir).generic_string();
        // The copy into the fixed name field further down relies on this limit.
        if (name.size() > size_t(MAX_NAME))
            return fail(dir + "/" + name, "name longer than 71 characters");
        sources.push_back({name, it->path()});
    }
    // The loop also stops when a step of the walk fails; without this test a half-read tree would
    // be archived as if complete.
    if (ec)
        return fail(dir, ec.message());
    if (sources.empty())
        return fail(dir, "no files to put in an archive");
    if (sources.size() > size_t(AFS_MAX_ENTRIES))
        return fail(dir, std::to_string(sources.size()) + " files; an archive holds at most 512");
    // Directory iteration has no specified order; sorting makes the order of entries depend on
    // their names alone.
    std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.name < b.name; });

    std::vector<unsigned char> data;      // the data area
    std::vector<unsigned char> directory; // 80 bytes per entry
    for (const Source& s : sources) {
        std::string error;
        const auto bytes = read_file(s.path.string(), error);
        if (!bytes)
            return fail(s.path.string(), error);
        // The size field is a signed 32-bit number. The limit is also the largest SIZE the unpack
        // command accepts.
        if (bytes->size() > size_t(INT_MAX - 1))
            return fail(s.path.string(), "larger than an archive entry can be");
        const bool plain = stored_plain(s.name, dat);
        // Offsets count from the start of the data area, not of the file. In a PAK the two are the
        // same, as its data comes first.
        const size_t offset = data.size();
        if (plain) {
            data.insert(data.end(), bytes->begin(), bytes->end());
        } else {
            const auto packed = zop_pack(*bytes, {.progress = show_progress});
            // Same condition as in show_progress: where a percentage was drawn, the cursor goes
            // back so that the entry's line covers it.
            if (bytes->size() >= (size_t(1) << 18) && isatty(2))
                std::fprintf(stderr, "\r");
            data.insert(data.end(), packed.begin(), packed.end());
        }
        // The 84 is this entry's 80-byte record, not yet in the directory, plus the 4-byte count.
        // For the second entry directory.size() is 80, so the sum is the data and 2 * 80 + 4.
        // Testing before the offset is stored keeps the casts to int32_t below in range.
        if (data.size() + directory.size() + 84 > size_t(INT_MAX))
            return fail(archive, "would be larger than 2 GiB, past what its offsets reach");
        std::printf(
            "%-40s %10zu %s %zu\n", s.name.c_str(), bytes->size(), plain ? "stored " : "packed ", data.size() - offset);
        std::fflush(stdout);
        // Starts as zeros, so the bytes after the name are zero and the name is terminated.
        unsigned char field[AFS_NAME_SIZE] = {};
        std::memcpy(field, s.name.data(), s.name.size());
        directory.insert(directory.end(), field, field + AFS_NAME_SIZE);
        put32(directory, int32_t(offset));
        // The size before packing, also for a packed entry; the record does not hold the packed
        // length.
        put32(directory, int32_t(bytes->size()));
    }

    std::vector<unsigned char> out;
    const auto count = int32_t(sources.size());
    // A DAT is count, directory, data; a PAK is data, directory, count. With one plain entry of 10
    // bytes both take 94: the data starts at byte 84 in the DAT and at 0 in the PAK, whose
    // directory starts at 10 and count at 90.
    if (dat) {
        put32(out, count);
        out.insert(out.end(), directory.begin(), directory.end());
        out.insert(out.end(), data.begin(), data.end());
    } else {
        // Moved to spare a second copy of what may be close to 2 GiB; data must not be used after
        // this.
        out = std::move(data);
        out.insert(out.end(), directory.begin(), directory.end());
        put32(out, count);
    }
    std::string error;
    if (!write_output(archive, out.data(), out.size(), error))
        return fail(archive, error);
    std::printf("%s: %d files, %zu bytes\n", archive.c_str(), count, out.size());
    return 0;
}

// ---- reading archives -----------------------------------------------------

// An archive's kind and directory; false (and what is wrong) if unreadable.
bool open_directory(const std::string& archive, std::optional<bool> asked_dat, bool& dat, std::vector<Listed>& entries,
    size_t& archive_size, std::string& error)
{
    const auto a = read_file(archive, error, true);
    if (!a)
        return false;
    // Handed back so that extract can hold an entry's size field against it.
    archive_size = a->size();
    const auto kind = pak::archive_is_dat(archive, *a, asked_dat);
    if (!kind) {
        error = "neither a DAT nor a PAK archive by its layout (--dat or --pak reads it as one)";
        return false;
    }
    dat = *kind;
    // The message doubles as the result: empty means the directory was read.
    error = pak::read_directory(*a, dat, entries);
    return error.empty();
}

// Goes over the entries twice, since the name column's width is known only after every name has
// been made printable.
int list(const std::string& archive, std::optional<bool> asked_dat)
{
    std::vector<Listed> entries;
    std::string error;
    bool dat = false;
    size_t archive_size = 0;
    if (!open_directory(archive, asked_dat, dat, entries, archive_size, error))
        return fail(archive, error);
    // Names are the archive's bytes: control characters would reach the terminal.
    std::vector<std::string> names;
    size_t width = 0;
    for (const Listed& e : entries) {
        names.push_back(pak::printable(e.name));
        width = std::max(width, names.back().size());
    }
    for (size_t k = 0; k < entries.size(); k++)
        std::printf("%-*s %10d %10d\n", int(width), names[k].c_str(), int(entries[k].size), int(entries[k].offset));
    return 0;
}

// Runs f with the library's own lines sent to standard error.
template <class F>
auto with_lines_on_stderr(bool divert, F f)
{
    if (!divert)
        return f();
    // Text already buffered belongs to the real standard output and must leave before descriptor 1
    // is pointed elsewhere.
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(2, 1);
    auto r = f();
    // Flushed while descriptor 1 still leads to standard error; otherwise what f printed would
    // come out after the restore, mixed into the data.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return r;
}

// Reads the directory itself first, to find the entry and its size, then mounts the same archive
// through the library and takes the bytes from there. The output is written last, once they are
// complete.
int extract(const std::string& archive, const std::string& name, const std::string& out, std::optional<bool> asked_dat,
    std::optional<bool> asked_plain)
{
    std::vector<Listed> entries;
    std::string error;
    bool is_dat = false;
    size_t archive_size = 0;
    if (output_is_input(out, archive))
        return 1;
    if (!open_directory(archive, asked_dat, is_dat, entries, archive_size, error))
        return fail(archive, error);
    // Names must match exactly; if an archive holds a name twice, the first is the one found here.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const Listed& e) { return e.name == name; });
    if (it == entries.end())
        return fail(archive, "no entry named " + pak::printable(name));
    const bool to_stdout = out.empty() || out == "-";
    // Without an override this is the rule create stored the entry by, so the two have to stay in
    // step.
    const bool plain = asked_plain ? *asked_plain : stored_plain(name, is_dat);

    // The library's lines (the mount line, the decompressor's) are
    // diagnostics here: standard output is kept for the data.
    const bool mounted =
        with_lines_on_stderr(true, [&] { return afs_init(archive.c_str(), is_dat ? AFS_DAT : AFS_PAK) == 1; });
    if (!mounted)
        return fail(archive, "cannot be mounted");
    std::vector<unsigned char> bytes;
    if (plain) {
        FILE* s = afs_fopen2(name.c_str(), "rb");
        if (!s)
            return fail(archive, name + ": stored bytes lie outside the archive");
        // The size field says how much to take (the show itself never reads it).
        if (it->size < 0 || size_t(it->size) > archive_size) {
            afs_fclose2(s);
            return fail(archive, name + ": size field " + std::to_string(it->size) + " is no size in this archive");
        }
        // The size now lies between 0 and the archive's length, so a wild size field cannot ask
        // for a huge buffer.
        bytes.resize(size_t(it->size));
        // An empty vector may have a null data pointer, so fread is not called for an empty entry.
        const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), s);
        afs_fclose2(s);
        // A size can fit the archive and still not fit from this entry's start: 200 bytes claimed
        // 100 before the end of a 1000-byte archive pass the test above and stop here.
        if (got != bytes.size())
            return fail(archive, name + ": stored bytes run past the end of the archive");
    } else {
        afs_FILE* f = with_lines_on_stderr(true, [&] { return afs_fopen(name.c_str(), "rb"); });
        if (!f)
            return fail(archive, name + (is_dat ? ": cannot be read" : ": does not unpack"));
        // Copied out while the handle is open; f must not be used once it is closed.
        bytes.assign(f->ptr, f->ptr + f->size);
        afs_fclose(f);
    }
    if (!write_output(out, bytes.data(), bytes.size(), error))
        return fail(to_stdout ? "standard output" : out, error);
    return 0;
}

// ---- bare streams ---------------------------------------------------------

int pack(const std::string& in, const std::string& out)
{
    std::string error;
    if (output_is_input(out, in))
        return 1;
    const auto bytes = read_file(in, error);
    if (!bytes)
        return fail(in, error);
    // The stream is written bare, with no size beside it, which is why unpack has to be told SIZE.
    const auto packed = zop_pack(*bytes, {.progress = show_progress});
    if (bytes->size() >= (size_t(1) << 18) && isatty(2))
        std::fprintf(stderr, "\r");
    if (!write_output(out, packed.data(), packed.size(), error))
        return fail(out, error);
    return 0;
}

// The callback below takes no context argument, so its state lives here. unpack sets both before
// it calls unzop; the pointer does not own the data and is good only while unpack runs.
const std::vector<unsigned char>* unpack_input;
size_t unpack_pos;

int feed_chunk(unsigned char** chunk)
{
    // Hands out pieces of the input in place. 20000 bytes go out as 8192, 8192 and 3616, and
    // further calls return 0.
    const size_t n = std::min<size_t>(8192, unpack_input->size() - unpack_pos);
    *chunk = const_cast<unsigned char*>(unpack_input->data()) + unpack_pos;
    unpack_pos += n;
    return int(n);
}

int unpack(const std::string& in, const std::string& size_text, const std::string& out)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    const long long size = std::strtoll(size_text.c_str(), &end, 10);
    // An empty text parses as 0 with nothing left over, so it is tested by itself; *end catches
    // trailing characters as in "12k". Staying below INT_MAX lets size + 1 fit an int.
    if (size_text.empty() || *end || errno || size < 0 || size >= INT_MAX)
        return usage_error("SIZE must be a whole number from 0 to " + std::to_string(INT_MAX - 1));
    std::string error;
    if (output_is_input(out, in))
        return 1;
    const auto bytes = read_file(in, error);
    if (!bytes)
        return fail(in, error);
    // Nothing is made ready for more than the stream could ever give.
    if (size > AFS_MAX_UNPACK_RATIO * (long long)bytes->size())
        return fail(in,
            std::to_string(bytes->size()) + " bytes unpack to at most " +
                std::to_string(AFS_MAX_UNPACK_RATIO * (long long)bytes->size()) + " bytes, not " +
                std::to_string(size));
    // The spare byte lets a stream that gives more than SIZE show itself instead of looking like
    // an exact fit, and keeps the buffer from being empty when SIZE is 0.
    std::vector<unsigned char> buf(size_t(size) + 1);
    unpack_input = &*bytes;
    unpack_pos = 0;
    const int got = unzop(buf.data(), int(size) + 1, feed_chunk, nullptr);
    std::fflush(stdout);
    // Negative results are error codes and are sorted out before the count is compared.
    if (got < 0)
        return fail(in,
            got == UNZOP_FULL ? "unpacks to more than " + std::to_string(size) + " bytes, or never ends"
                              : "bad packed stream (code " + std::to_string(got) + ")");
    if (got != size)
        return fail(in, "unpacks to " + std::to_string(got) + " bytes, not " + std::to_string(size));
    // Writes SIZE bytes, leaving out the spare one.
    if (!write_output(out, buf.data(), size_t(size), error))
        return fail(out, error);
    return 0;
}

} // namespace

static int run(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage_error("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    const std::string command = args[0];
    std::vector<std::string> rest;
    // Empty means not given, which differs from false: list and extract then find the kind from
    // the file, while create falls back to PAK.
    std::optional<bool> dat, plain;
    for (size_t k = 1; k < args.size(); k++) {
        const std::string& a = args[k];
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        // Options may stand anywhere after the command, and the last of a pair wins. A lone "-"
        // matches no option and stays an argument, so it can name standard output.
        if (a == "--dat" || a == "--pak")
            dat = a == "--dat";
        else if (a == "--plain" || a == "--packed")
            plain = a == "--plain";
        else if (a.size() > 2 && a.compare(0, 2, "--") == 0)
            return usage_error("unknown option " + a);
        else
            rest.push_back(a);
    }
    auto expect = [&](size_t lo, size_t hi) { return rest.size() >= lo && rest.size() <= hi; };
    // Passes an option that the command takes or that was not given. With "pack --dat" it is
    // false, so no command below matches and the call ends as wrong arguments.
    auto options_allowed = [&](bool d, bool p) { return (d || !dat) && (p || !plain); };

    if (command == "create" && expect(2, 2) && options_allowed(true, false))
        return create(rest[0], rest[1], dat.value_or(false));
    if (command == "list" && expect(1, 1) && options_allowed(true, false))
        return list(rest[0], dat);
    // A missing OUT becomes the empty string, which write_output takes as standard output.
    if (command == "extract" && expect(2, 3) && options_allowed(true, true))
        return extract(rest[0], rest[1], rest.size() > 2 ? rest[2] : "", dat, plain);
    if (command == "pack" && expect(2, 2) && options_allowed(false, false))
        return pack(rest[0], rest[1]);
    if (command == "unpack" && expect(3, 3) && options_allowed(false, false))
        return unpack(rest[0], rest[1], rest[2]);
    // Reached when no command fitted in both name and arguments; this tells a misspelt name from a
    // known command used wrongly.
    if (command != "create" && command != "list" && command != "extract" && command != "pack" && command != "unpack")
        return usage_error("unknown command " + command);
    return usage_error("wrong arguments for " + command);
}

int main(int argc, char** argv)
{
    // Every failure is one line and status 1, an unforeseen one too.
    try {
        // The vectors that hold whole files and archives can throw from deep inside a command.
        // bad_alloc has to be caught before std::exception, its base, and both handlers fall
        // through to status 1.
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pak: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pak: %s\n", e.what());
    }
    return 1;
}
