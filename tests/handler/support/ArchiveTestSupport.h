// Shared fixture pieces for the compression, ZIP and codec tests: a private folder, files
// with known bytes, and the system's own archivers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace daskel::handler::test {

namespace fs = std::filesystem;
using Bytes = std::string;

// Half random, half repeating text, so that both deflate's stored and compressed paths run.
inline Bytes MakeData(size_t size, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    Bytes data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] =
            (i / 4096) % 2 == 0 ? static_cast<char>(rng() & 0xFF) : "the quick brown fox "[i % 20];
    }
    return data;
}

inline void WriteBytes(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Single-quoted for /bin/sh.
inline std::string Quote(const fs::path& path) {
    std::string out = "'";
    for (const char c : path.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Exit status of a shell command, its output discarded.
inline int Shell(const std::string& command) {
    const int status = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a Python script (the standard library's zipfile as another reader and writer) in
// folder; its exit status.
inline int Python(const fs::path& folder, const std::string& script) {
    const fs::path file = folder / "script.py";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << script;
    }
    const int rc = Shell("cd " + Quote(folder) + " && python3 script.py");
    fs::remove(file);
    return rc;
}

// Equality of byte strings that reports only sizes and the first difference.
inline ::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
        ++i;
    }
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at " << i;
}

// Little-endian fields of ZIP headers.
inline uint32_t GetU32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
    }
    return v;
}
inline uint16_t GetU16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1))
                                                                      << 8);
}
inline void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}
// Offsets of the first local header and the first central directory record.
inline constexpr size_t kLocalHeader = 0;
inline size_t CentralHeader(const Bytes& zip) {
    return zip.find("PK\x01\x02");
}
// Stored name of the first entry and its general-purpose flags, from the central record.
inline Bytes CentralName(const Bytes& zip) {
    const size_t c = CentralHeader(zip);
    return zip.substr(c + 46, GetU16(zip, c + 28));
}
inline uint16_t CentralFlags(const Bytes& zip) {
    return GetU16(zip, CentralHeader(zip) + 8);
}

inline void SetModified(const fs::path& path, std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline std::time_t Modified(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
}

// Local wall-clock time, whatever the machine's zone.
inline std::time_t LocalMoment(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Names in the folder, so that tests can prove nothing was left behind.
inline std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A one-entry archive written byte by byte, in forms the writers here never make: the data
// stored (method 0); its sizes, or the offset of its local header, in ZIP64 fields; the
// archive behind a hole of `gap` zero bytes (sparse, so that an offset past 4 GiB costs
// nothing) and behind `prefix` bytes that no offset counts (a self-extractor's program).
struct CraftedZip {
    std::string name = "entry.txt";
    Bytes data{};
    bool zip64Sizes = false;
    uint64_t gap = 0;
    Bytes prefix{};
};

inline void WriteCraftedZip(const fs::path& path, const CraftedZip& zip) {
    const auto le = [](uint64_t v, int bytes) {
        Bytes out;
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    };
    constexpr uint64_t kFull = 0xFFFFFFFF;
    const uint64_t size = zip.data.size();
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(zip.data.data()), static_cast<uInt>(size)));
    const bool zip64Offset = zip.gap >= kFull;
    const Bytes dosTime = le(0x6000, 2) + le(0x5865, 2);  // 2024-03-05 12:00:00

    Bytes localExtra;
    if (zip.zip64Sizes) {
        localExtra = le(1, 2) + le(16, 2) + le(size, 8) + le(size, 8);
    }
    const Bytes sizes = zip.zip64Sizes ? le(kFull, 4) + le(kFull, 4) : le(size, 4) + le(size, 4);
    const Bytes local = "PK\x03\x04" + le(45, 2) + le(0, 2) + le(0, 2) + dosTime + le(crc, 4) +
                        sizes + le(zip.name.size(), 2) + le(localExtra.size(), 2) + zip.name +
                        localExtra + zip.data;

    Bytes centralZip64;
    if (zip.zip64Sizes) {
        centralZip64 += le(size, 8) + le(size, 8);
    }
    if (zip64Offset) {
        centralZip64 += le(zip.gap, 8);
    }
    const Bytes centralExtra =
        centralZip64.empty() ? Bytes() : le(1, 2) + le(centralZip64.size(), 2) + centralZip64;
    const Bytes central = "PK\x01\x02" + le((3 << 8) | 45, 2) + le(45, 2) + le(0, 2) + le(0, 2) +
                          dosTime + le(crc, 4) + sizes + le(zip.name.size(), 2) +
                          le(centralExtra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) +
                          le(0100644u << 16, 4) + le(zip64Offset ? kFull : zip.gap, 4) + zip.name +
                          centralExtra;

    const uint64_t directory = zip.gap + local.size();
    Bytes tail;
    if (zip64Offset) {
        const uint64_t record = directory + central.size();
        tail += "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(1, 8) +
                le(1, 8) + le(central.size(), 8) + le(directory, 8);
        tail += "PK\x06\x07" + le(0, 4) + le(record, 8) + le(1, 4);
    }
    tail += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(1, 2) + le(1, 2) + le(central.size(), 4) +
            le(zip64Offset ? kFull : directory, 4) + le(0, 2);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const Bytes archive = local + central + tail;
    const auto at = static_cast<off_t>(zip.prefix.size() + zip.gap);
    const bool written =
        ::pwrite(fd, zip.prefix.data(), zip.prefix.size(), 0) ==
            static_cast<ssize_t>(zip.prefix.size()) &&
        ::pwrite(fd, archive.data(), archive.size(), at) == static_cast<ssize_t>(archive.size());
    ::close(fd);
    ASSERT_TRUE(written) << path;
}

// An archive of many stored entries written byte by byte ("f000000", "f000001", ... each
// holding `data`), with end records as older or careless writers leave them: the 16-bit
// count wrapped (the default past 65,535 entries) or stated otherwise, ZIP64 end records
// with a count of their own, a stated directory size that is not the directory's, and bytes
// after the last record that the stated size counts.
struct ManyEntryZip {
    uint64_t entries = 3;
    Bytes data{};
    std::optional<uint16_t> count16{};  // default: entries, wrapped (0xFFFF with ZIP64)
    bool zip64 = false;
    std::optional<uint64_t> count64{};  // default: entries
    int64_t sizeDelta = 0;
    Bytes afterDirectory{};
};

inline std::string ManyEntryName(uint64_t i) {
    std::string digits = std::to_string(i);
    return "f" + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
}

inline Bytes MakeManyEntryZip(const ManyEntryZip& zip) {
    const auto le = [](uint64_t v, int bytes) {
        Bytes out;
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    };
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(zip.data.data()),
                                                 static_cast<uInt>(zip.data.size())));
    const Bytes common = le(20, 2) + le(0, 2) + le(0, 2) + le(0x6000, 2) + le(0x5865, 2) +
                         le(crc, 4) + le(zip.data.size(), 4) + le(zip.data.size(), 4);
    Bytes archive;
    Bytes directory;
    for (uint64_t i = 0; i < zip.entries; ++i) {
        const std::string name = ManyEntryName(i);
        const uint64_t offset = archive.size();
        archive += "PK\x03\x04" + common + le(name.size(), 2) + le(0, 2) + name + zip.data;
        directory += "PK\x01\x02" + le(20, 2) + common + le(name.size(), 2) + le(0, 2) + le(0, 2) +
                     le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + name;
    }
    directory += zip.afterDirectory;
    const uint64_t start = archive.size();
    const uint64_t size =
        static_cast<uint64_t>(static_cast<int64_t>(directory.size()) + zip.sizeDelta);
    archive += directory;
    uint16_t count16 = static_cast<uint16_t>(zip.entries & 0xFFFF);
    if (zip.zip64) {
        const uint64_t record = archive.size();
        const uint64_t count64 = zip.count64.value_or(zip.entries);
        archive += "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                   le(count64, 8) + le(count64, 8) + le(size, 8) + le(start, 8);
        archive += "PK\x06\x07" + le(0, 4) + le(record, 8) + le(1, 4);
        count16 = zip.entries >= 0xFFFF ? 0xFFFF : count16;
    }
    count16 = zip.count16.value_or(count16);
    archive += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(count16, 2) + le(count16, 2) + le(size, 4) +
               le(start, 4) + le(0, 2);
    return archive;
}

// The data deflated at level 9 with the given window bits: -15 raw (as a ZIP entry holds
// them), 31 with the gzip wrapper (one member, no name, as gzip writes it).
inline Bytes Deflated(const Bytes& data, int windowBits) {
    z_stream z{};
    Bytes out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// An archive whose central records say what no writer says on purpose, written byte by
// byte: records that name one local entry or reach into another's (zip bombs), a local name
// other than the central one, a local extra field that pushes the data into the next entry,
// data stated longer than the archive is.
struct ZipRecord {
    std::string name{};        // in the central directory
    Bytes data{};              // the entry's content
    bool deflated = false;     // else stored
    std::string localName{};   // in its local header; empty: the name
    Bytes localExtra{};        // in its local header only
    int sharedWith = -1;       // >= 0: no local entry of its own, it names that record's
    int64_t insideOf = -1;     // >= 0: its local entry is the data of that record (stored)
    uint64_t statedExtra = 0;  // added to the compressed size both headers state
};

inline Bytes MakeRecordsZip(std::vector<ZipRecord> records) {
    const auto le = [](uint64_t v, int bytes) {
        Bytes out;
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    };
    // What both headers of a record hold from "version needed" to the name length, and
    // where its local header is.
    std::vector<Bytes> common(records.size());
    std::vector<uint64_t> offsets(records.size());
    const auto localEntry = [&](size_t i) {
        const ZipRecord& r = records[i];
        const Bytes packed = r.deflated ? Deflated(r.data, -MAX_WBITS) : r.data;
        const auto crc = static_cast<uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(r.data.data()), static_cast<uInt>(r.data.size())));
        common[i] = le(20, 2) + le(0, 2) + le(r.deflated ? 8 : 0, 2) + le(0x6000, 2) +
                    le(0x5865, 2) + le(crc, 4) + le(packed.size() + r.statedExtra, 4) +
                    le(r.data.size(), 4);
        const std::string local = r.localName.empty() ? r.name : r.localName;
        return "PK\x03\x04" + common[i] + le(local.size(), 2) + le(r.localExtra.size(), 2) + local +
               r.localExtra + packed;
    };
    // An entry inside another's data is that one's data.
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].insideOf >= 0) {
            records[static_cast<size_t>(records[i].insideOf)].data = localEntry(i);
        }
    }
    Bytes archive;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].sharedWith < 0 && records[i].insideOf < 0) {
            offsets[i] = archive.size();
            archive += localEntry(i);
        }
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].sharedWith >= 0) {
            const auto shared = static_cast<size_t>(records[i].sharedWith);
            common[i] = common[shared];
            offsets[i] = offsets[shared];
        } else if (records[i].insideOf >= 0) {
            const auto outer = static_cast<size_t>(records[i].insideOf);
            const ZipRecord& o = records[outer];
            offsets[i] = offsets[outer] + 30 + (o.localName.empty() ? o.name : o.localName).size() +
                         o.localExtra.size();
        }
    }
    Bytes directory;
    for (size_t i = 0; i < records.size(); ++i) {
        directory += "PK\x01\x02" + le(20, 2) + common[i] + le(records[i].name.size(), 2) +
                     le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(offsets[i], 4) +
                     records[i].name;
    }
    const uint64_t start = archive.size();
    archive += directory;
    archive += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(records.size(), 2) + le(records.size(), 2) +
               le(directory.size(), 4) + le(start, 4) + le(0, 2);
    return archive;
}

// One gzip member of the data (level 9, no name), as gzip writes it.
inline Bytes GzipMember(const Bytes& data) {
    return Deflated(data, 31);
}

// A gzip file as gunzip reads it: its content whole, or refused with the reason given.
struct GzipInput {
    std::string what;
    Bytes bytes;
    Bytes content;    // when whole
    std::string why;  // when refused: the refusal's text
};

// Files of one or two members holding a and then b, with what may follow a member.
inline std::vector<GzipInput> GzipInputs(const Bytes& a, const Bytes& b) {
    const Bytes first = GzipMember(a);
    const Bytes second = GzipMember(b);
    const std::string at = std::to_string(first.size());
    Bytes badCheck = second;
    badCheck[badCheck.size() - 8] ^= 0x01;  // the second member's CRC-32
    Bytes badMagic = second;
    badMagic[1] = 0x0B;
    return {
        {"one member", first, a, {}},
        {"two members", first + second, a + b, {}},
        {"zero padding", first + second + Bytes(1000, '\0'), a + b, {}},
        {"second member damaged",
         first + badCheck,
         {},
         "gzip member 2 at offset " + at + " is damaged: incorrect data check"},
        {"second member's header damaged",
         first + badMagic,
         {},
         "the bytes from offset " + at + " on are no gzip member"},
        {"second member cut short",
         first + second.substr(0, second.size() / 2),
         {},
         "gzip member 2 at offset " + at + " ends early"},
        {"trailing text",
         first + "trailing text\n",
         {},
         "the bytes from offset " + at + " on are no gzip member"},
        {"text after zero padding",
         first + Bytes(16, '\0') + "x",
         {},
         "the bytes from offset " + at + " on are no gzip member"},
    };
}

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "daskel-" + std::string(info->test_suite_name()) + "-" + info->name() +
                           "-" + std::to_string(getpid());
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::path(::testing::TempDir()) / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::SetEdition(platform::Edition::English);
    }
    void TearDown() override {
        platform::SetEdition(platform::Edition::English);
        fs::remove_all(dir_);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    const fs::path& Dir() const { return dir_; }

  private:
    fs::path dir_;
};

}  // namespace daskel::handler::test
