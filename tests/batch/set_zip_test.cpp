// The listener's set as one zip file: the same bytes from the same files whatever the time
// zone, each entry stored as the file's bytes under listener/ in the order given, with the
// fixed time, attributes and no extra field; nothing left behind by a failure or a signal.
// The zip is read back by Info-ZIP's unzip and by a reading of its records here, whose
// checksums are computed here too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch/set_zip.h"
#include "batch_sets.h"
#include "core/platform.h"

namespace {

namespace fs = std::filesystem;

// CRC-32 (ISO-HDLC) bit by bit, as the zip format defines it.
uint32_t crc32_of(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip's bytes, or of a large one its first and last bytes alone, at their offsets.
struct zip_view {
    std::vector<uint8_t> head;
    uint64_t tail_at = 0;
    std::vector<uint8_t> tail;
    uint64_t size() const { return tail.empty() ? head.size() : tail_at + tail.size(); }
    uint8_t at(uint64_t p) const {
        if (p < head.size()) return head[p];
        if (p < tail_at || p - tail_at >= tail.size()) throw std::out_of_range("not read from the zip");
        return tail[p - tail_at];
    }
};

zip_view whole(const std::vector<uint8_t>& bytes) {
    zip_view v;
    v.head = bytes;
    return v;
}

uint64_t le(const zip_view& b, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | b.at(at + static_cast<uint64_t>(k));
    return v;
}

// One entry as its central directory record and its local header give it.
struct zip_entry {
    std::string name;
    uint64_t made_by, needed, flags, method, time, date, crc, external;
    uint64_t size, packed, offset;                     // Zip64's values where the record defers to them
    std::vector<uint16_t> central_extra, local_extra;  // the extra fields' ids
    uint64_t local_name_length;
};

struct zip_records {
    std::vector<zip_entry> entries;
    bool zip64_end = false;
};

std::vector<uint16_t> extra_ids(const zip_view& b, uint64_t at, uint64_t length) {
    std::vector<uint16_t> ids;
    for (uint64_t p = at; p + 4 <= at + length; p += 4 + le(b, p + 2, 2))
        ids.push_back(static_cast<uint16_t>(le(b, p, 2)));
    return ids;
}

// The records of a zip without a comment: the end record is its last 22 bytes.
zip_records read_records(const zip_view& b) {
    zip_records z;
    const uint64_t end = b.size() - 22;
    EXPECT_EQ(le(b, end, 4), 0x06054b50u);
    uint64_t count = le(b, end + 10, 2);
    uint64_t cdir = le(b, end + 16, 4);
    if (end >= 20 && le(b, end - 20, 4) == 0x07064b50u) {
        z.zip64_end = true;
        const uint64_t end64 = le(b, end - 12, 8);
        EXPECT_EQ(le(b, end64, 4), 0x06064b50u);
        count = le(b, end64 + 32, 8);
        cdir = le(b, end64 + 48, 8);
    }
    uint64_t p = cdir;
    for (uint64_t k = 0; k < count; ++k) {
        EXPECT_EQ(le(b, p, 4), 0x02014b50u);
        zip_entry e;
        e.made_by = le(b, p + 4, 2);
        e.needed = le(b, p + 6, 2);
        e.flags = le(b, p + 8, 2);
        e.method = le(b, p + 10, 2);
        e.time = le(b, p + 12, 2);
        e.date = le(b, p + 14, 2);
        e.crc = le(b, p + 16, 4);
        e.packed = le(b, p + 20, 4);
        e.size = le(b, p + 24, 4);
        const uint64_t name_length = le(b, p + 28, 2), extra_length = le(b, p + 30, 2), comment = le(b, p + 32, 2);
        e.external = le(b, p + 38, 4);
        e.offset = le(b, p + 42, 4);
        for (uint64_t c = 0; c < name_length; ++c) e.name.push_back(static_cast<char>(b.at(p + 46 + c)));
        e.central_extra = extra_ids(b, p + 46 + name_length, extra_length);
        // Zip64's values, in its order, for each field that says 0xFFFFFFFF.
        for (uint64_t x = p + 46 + name_length; x + 4 <= p + 46 + name_length + extra_length;
             x += 4 + le(b, x + 2, 2)) {
            if (le(b, x, 2) != 1) continue;
            uint64_t v = x + 4;
            for (uint64_t* field : {&e.size, &e.packed, &e.offset}) {
                if (*field == 0xFFFFFFFFu) {
                    *field = le(b, v, 8);
                    v += 8;
                }
            }
        }
        EXPECT_EQ(le(b, e.offset, 4), 0x04034b50u) << e.name;
        e.local_name_length = le(b, e.offset + 26, 2);
        e.local_extra = extra_ids(b, e.offset + 30 + e.local_name_length, le(b, e.offset + 28, 2));
        z.entries.push_back(e);
        p += 46 + name_length + extra_length + comment;
    }
    return z;
}

// What a command prints on stdout, and its exit status.
struct command_output {
    std::string out;
    int status;
};

command_output run_command(const std::string& command) {
    command_output r{"", -1};
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char block[4096];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, p)) > 0) r.out.append(block, n);
    r.status = pclose(p);
    return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A small set as the batch lays it out; its names in byte order, one of them not ASCII.
struct small_set {
    std::string root;
    std::vector<std::string> names;
};

small_set write_small_set(const std::string& dir) {
    small_set s{dir + "/listener", {}};
    const std::vector<std::pair<std::string, std::string>> files = {
        {"SHA256SUMS", "0123  song1/A.wav\n"},
        {"song1/A.wav", std::string(3000, 'a') + "RIFF"},
        {"song1/B.wav", ""},
        {"song1/reference.wav", std::string("\0\1\2\3\xff", 5)},
        {"test.json", "{\"samples\": []}\n"},
        {"t\xc3\xa4nzer/A.wav", "tanz"},
    };
    for (const auto& f : files) {
        fs::create_directories(fs::path(s.root + "/" + f.first).parent_path());
        std::ofstream(s.root + "/" + f.first, std::ios::binary) << f.second;
        s.names.push_back(f.first);
    }
    return s;
}

TEST(SetZip, StoresEachFileUnderListenerInTheOrderGiven) {
    temp_dir tmp("set_zip_");
    const small_set set = write_small_set(tmp.path);
    const std::string zip = tmp.path + "/out/listener.zip";
    const std::string again = tmp.path + "/out/again.zip";
    fs::create_directories(tmp.path + "/out");
    std::string failed = "stale";
    ASSERT_EQ(write_set_zip(zip, set.root, set.names, &failed), 0) << failed;
    EXPECT_EQ(failed, "");
    ASSERT_EQ(write_set_zip(again, set.root, set.names, &failed), 0) << failed;
    EXPECT_EQ(read_bytes(zip), read_bytes(again)) << "the same set gives the same bytes";
    EXPECT_EQ(names_in(tmp.path + "/out"), (std::vector<std::string>{"again.zip", "listener.zip"}))
        << "no temporary file left beside them";

    std::string listed_names;
    for (const std::string& n : set.names) listed_names += "listener/" + n + "\n";
    const command_output listed = run_command("unzip -Z1 " + quoted(zip));
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, listed_names);
    EXPECT_EQ(run_command("unzip -tq " + quoted(zip)).status, 0);
    const command_output info = run_command("unzip -Z " + quoted(zip));
    for (const std::string& n : set.names) {
        const std::vector<uint8_t> bytes = read_bytes(set.root + "/" + n);
        const command_output unpacked = run_command("unzip -p " + quoted(zip) + " " + quoted("listener/" + n));
        EXPECT_EQ(unpacked.status, 0) << n;
        EXPECT_EQ(unpacked.out, std::string(bytes.begin(), bytes.end())) << n;
        const std::string line = std::to_string(bytes.size()) + " b- stor 80-Jan-01 00:00 listener/" + n + "\n";
        const size_t at = info.out.find(line);
        ASSERT_NE(at, std::string::npos) << line << " not in:\n" << info.out;
        EXPECT_EQ(info.out.substr(info.out.rfind('\n', at) + 1, 20), "-rw-r--r--  6.3 unx ") << n;
    }

    const zip_records z = read_records(whole(read_bytes(zip)));
    EXPECT_FALSE(z.zip64_end);
    ASSERT_EQ(z.entries.size(), set.names.size());
    for (size_t k = 0; k < set.names.size(); ++k) {
        const zip_entry& e = z.entries[k];
        const std::vector<uint8_t> bytes = read_bytes(set.root + "/" + set.names[k]);
        SCOPED_TRACE(set.names[k]);
        EXPECT_EQ(e.name, "listener/" + set.names[k]);
        EXPECT_EQ(e.made_by, 3u << 8 | 63) << "UNIX, libzip's 6.3";
        EXPECT_EQ(e.needed, 10u);
        // Bit 11: the name is UTF-8; nothing else (no data descriptor, no encryption).
        EXPECT_EQ(e.flags, e.name.find('\xc3') != std::string::npos ? 0x800u : 0u);
        EXPECT_EQ(e.method, 0u) << "stored";
        EXPECT_EQ(e.time, 0u);
        EXPECT_EQ(e.date, (0u << 9) | (1u << 5) | 1u) << "1980-01-01";
        EXPECT_EQ(e.external, 0100644u << 16);
        EXPECT_EQ(e.size, bytes.size());
        EXPECT_EQ(e.packed, bytes.size());
        EXPECT_EQ(e.crc, crc32_of(bytes));
        EXPECT_TRUE(e.central_extra.empty());
        EXPECT_TRUE(e.local_extra.empty());
        EXPECT_EQ(e.local_name_length, e.name.size());
    }
}

// libzip dates entries through the local zone: 1980-01-01 00:00:00 must come out whatever
// zone the batch runs in, west or east of Greenwich, in summer time or not.
TEST(SetZip, TheSameBytesInEveryTimeZone) {
    temp_dir tmp("set_zip_zones_");
    const small_set set = write_small_set(tmp.path);
    const char* const before = std::getenv("TZ");
    const std::string kept = before != nullptr ? before : "";
    std::vector<uint8_t> first;
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "AEST-10AEDT,M10.1.0,M4.1.0/3", "<+1345>-13:45"}) {
        setenv("TZ", zone, 1);
        tzset();
        const std::string zip = tmp.path + "/zone.zip";
        std::string failed;
        ASSERT_EQ(write_set_zip(zip, set.root, set.names, &failed), 0) << zone << ": " << failed;
        const std::vector<uint8_t> bytes = read_bytes(zip);
        if (first.empty()) {
            first = bytes;
            const zip_records z = read_records(whole(bytes));
            ASSERT_FALSE(z.entries.empty());
            EXPECT_EQ(z.entries[0].time, 0u);
            EXPECT_EQ(z.entries[0].date, 0x21u);
        }
        EXPECT_EQ(bytes, first) << zone;
    }
    if (before != nullptr) {
        setenv("TZ", kept.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Whatever fails, nothing is left at the zip's name (an earlier zip there stays as it was)
// nor beside it, and `failed` names what failed.
TEST(SetZip, AFailureLeavesNothingAndNamesWhatFailed) {
    temp_dir tmp("set_zip_fail_");
    const small_set set = write_small_set(tmp.path);
    const std::string out = tmp.path + "/out";
    fs::create_directories(out);
    fs::create_directories(set.root + "/a_folder.wav");
    struct failing {
        const char* why;
        std::vector<std::string> names;
        std::string zip;  // in `out`, or a path of its own
        int32_t err;
        std::string failed;
    };
    const std::string missing_folder = tmp.path + "/nowhere/listener.zip";
    const std::vector<failing> cases = {
        {"a missing file",
         {"SHA256SUMS", "song1/missing.wav", "test.json"},
         "",
         ENOENT,
         set.root + "/song1/missing.wav"},
        {"a folder in place of a file", {"SHA256SUMS", "a_folder.wav"}, "", EINVAL, set.root + "/a_folder.wav"},
        {"the same name twice", {"song1/A.wav", "song1/A.wav"}, "", EEXIST, "song1/A.wav"},
        {"a name leading out of the folder", {"test.json", "../secret"}, "", EINVAL, "../secret"},
        {"an absolute name", {"/etc/passwd"}, "", EINVAL, "/etc/passwd"},
        {"an empty part", {"song1//A.wav"}, "", EINVAL, "song1//A.wav"},
        {"a backslash", {"song1\\A.wav"}, "", EINVAL, "song1\\A.wav"},
        {"an empty name", {""}, "", EINVAL, ""},
        {"a name that is not UTF-8", {"test.json", "caf\xe9/A.wav"}, "", EINVAL, "caf\xe9/A.wav"},
        {"a folder that is not there", {"test.json"}, missing_folder, ENOENT, missing_folder},
    };
    for (const failing& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string zip = c.zip.empty() ? out + "/listener.zip" : c.zip;
        std::string failed;
        EXPECT_EQ(write_set_zip(zip, set.root, c.names, &failed), c.err);
        EXPECT_EQ(failed, c.failed);
        EXPECT_FALSE(fs::exists(zip));
        EXPECT_TRUE(names_in(out).empty()) << names_in(out).front();
    }

    const std::string earlier = out + "/listener.zip";
    std::ofstream(earlier, std::ios::binary) << "the zip of an earlier batch";
    std::string failed;
    EXPECT_EQ(write_set_zip(earlier, set.root, {"test.json", "song1/missing.wav"}, &failed), ENOENT);
    EXPECT_EQ(text_of(earlier), "the zip of an earlier batch");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"listener.zip"});
}

TEST(SetZip, NoFilesGiveAnEmptyZip) {
    temp_dir tmp("set_zip_empty_");
    const std::string zip = tmp.path + "/listener.zip";
    std::string failed;
    ASSERT_EQ(write_set_zip(zip, tmp.path, {}, &failed), 0);
    const std::vector<uint8_t> bytes = read_bytes(zip);
    EXPECT_EQ(bytes.size(), 22u);
    EXPECT_TRUE(read_records(whole(bytes)).entries.empty());
    // unzip warns of an empty zip (status 1) but reads it.
    EXPECT_EQ(run_command("unzip -Z1 " + quoted(zip) + " 2>&1").out.find("error"), std::string::npos);
}

// A signal that ends the batch while the zip is being written removes its temporary file:
// libzip's own would be left. The file is sparse, many GiB: the signal comes long before
// its end.
TEST(SetZip, ASignalRemovesTheTemporaryFile) {
    temp_dir tmp("set_zip_signal_");
    const std::string root = tmp.path + "/listener";
    const std::string out = tmp.path + "/out";
    fs::create_directories(root);
    fs::create_directories(out);
    {
        std::ofstream big(root + "/big.wav", std::ios::binary);
        big.seekp((int64_t{8} << 30) - 1);
        big.put('\0');
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform_guard_run_temps(true);
        std::string failed;
        write_set_zip(out + "/listener.zip", root, {"big.wav"}, &failed);
        _exit(0);
    }
    // The temporary file is there, and libzip has begun writing into it.
    bool writing = false;
    for (int k = 0; k < 20000 && !writing; ++k) {
        for (const std::string& n : names_in(out)) {
            std::error_code ec;
            if (fs::file_size(out + "/" + n, ec) > 0 && !ec) writing = true;
        }
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, writing ? SIGTERM : SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(writing) << "the zip's temporary file never appeared";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(names_in(out).empty()) << names_in(out).front();
}

// An entry past 4 GiB, and one whose offset is past it, need Zip64 (and get it, they
// alone). Costs 4 GiB of disk and its writing: skipped where the disk lacks the room.
TEST(SetZip, SizesPastFourGiBTakeZip64) {
    temp_dir tmp("set_zip_large_");
    struct statvfs disk;
    const int64_t big_size = (int64_t{4} << 30) + 1;
    if (statvfs(tmp.path.c_str(), &disk) != 0 ||
        static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize) < 3 * big_size) {
        GTEST_SKIP() << "less than 12 GiB free in " << tmp.path;
    }
    const std::string root = tmp.path + "/listener";
    fs::create_directories(root);
    {
        std::ofstream big(root + "/big.wav", std::ios::binary);
        big.seekp(big_size - 1);
        big.put('\x7f');
        std::ofstream(root + "/small.wav", std::ios::binary) << "after the big one";
        std::ofstream(root + "/test.json", std::ios::binary) << "{}";
    }
    const std::string zip = tmp.path + "/listener.zip";
    std::string failed;
    ASSERT_EQ(write_set_zip(zip, root, {"big.wav", "small.wav", "test.json"}, &failed), 0) << failed;
    fs::remove(root + "/big.wav");

    // The records alone: the zip's first and last 4 KiB, not the big entry's data.
    zip_view view;
    {
        std::ifstream in(zip, std::ios::binary);
        const uint64_t size = fs::file_size(zip);
        ASSERT_GT(size, static_cast<uint64_t>(big_size));
        view.head.resize(4096);
        view.tail.resize(4096);
        view.tail_at = size - view.tail.size();
        in.read(reinterpret_cast<char*>(view.head.data()), static_cast<std::streamsize>(view.head.size()));
        in.seekg(static_cast<std::streamoff>(view.tail_at));
        in.read(reinterpret_cast<char*>(view.tail.data()), static_cast<std::streamsize>(view.tail.size()));
        ASSERT_TRUE(in.good());
    }
    const zip_records z = read_records(view);
    EXPECT_TRUE(z.zip64_end) << "the central directory begins past 4 GiB";
    ASSERT_EQ(z.entries.size(), 3u);
    EXPECT_EQ(z.entries[0].size, static_cast<uint64_t>(big_size));
    EXPECT_EQ(z.entries[0].packed, static_cast<uint64_t>(big_size));
    EXPECT_EQ(z.entries[0].needed, 45u);
    EXPECT_EQ(z.entries[0].central_extra, std::vector<uint16_t>{1});
    EXPECT_EQ(z.entries[0].local_extra, std::vector<uint16_t>{1});
    EXPECT_GT(z.entries[1].offset, static_cast<uint64_t>(big_size));
    EXPECT_EQ(z.entries[1].central_extra, std::vector<uint16_t>{1}) << "its offset";
    EXPECT_TRUE(z.entries[1].local_extra.empty());
    EXPECT_EQ(z.entries[1].size, 17u);

    // "x": the entry has an extra field, Zip64's.
    const command_output info = run_command("unzip -Z " + quoted(zip));
    EXPECT_NE(info.out.find(" 4294967297 bx stor 80-Jan-01 00:00 listener/big.wav\n"), std::string::npos) << info.out;
    EXPECT_EQ(run_command("unzip -p " + quoted(zip) + " listener/small.wav").out, "after the big one");
    EXPECT_EQ(run_command("unzip -p " + quoted(zip) + " listener/test.json").out, "{}");
}

}  // namespace
