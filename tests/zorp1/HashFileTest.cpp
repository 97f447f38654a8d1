#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "ZorpTestSupport.h"

namespace zorp1test {
namespace {

std::string Hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string ReverseHexBytes(const std::string& hex) {
    std::string out;
    for (size_t i = hex.size(); i >= 2; i -= 2) {
        out += hex.substr(i - 2, 2);
    }
    return out;
}

class HashFileTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        RegisterProfile("p", Pki().Spec("P", "gost-both"));
        ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx_.Out()), 0u) << StackText(ReadStack(nullptr));
        dir_ = MakeTempFolder("zorp1-hash");
    }

    fs::path Write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string Hash(const fs::path& path, uint32_t* code) {
        MemoryBlock digest{};
        *code = QCERT_StrHashFile(ctx_.Get(), "1.2.643.7.1.1.2.2", path.c_str(), &digest);
        std::string hex = Hex(digest.Data, digest.Length);
        QCERT_FreeMem(ctx_.Get(), digest.Data);
        return hex;
    }

    ContextGuard ctx_;
    fs::path dir_;
};

// The standard's examples print the digest as a number, most significant byte first; the
// digest bytes in output order are the same digits the other way round.
TEST_F(HashFileTest, StandardTestMessagesGiveTheStandardDigests) {
    struct Case {
        const char* name;
        std::string message;
        const char* standardDigest;
    } cases[] = {
        {"M1", "012345678901234567890123456789012345678901234567890123456789012",
         "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"},
        {"M2",
         Unhex("d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20"
               "f1f2f0e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb"),
         "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d"},
    };
    for (const auto& c : cases) {
        uint32_t code = 1;
        const std::string digest = Hash(Write(c.name, c.message), &code);
        ASSERT_EQ(code, 0u) << c.name << "\n" << StackText(ReadStack(ctx_.Get()));
        EXPECT_EQ(digest, ReverseHexBytes(c.standardDigest)) << c.name;
    }
}

// A file of several chunks, cut where no chunk boundary falls, against the openssl command.
TEST_F(HashFileTest, LargeFileMatchesTheOpensslCommand) {
    std::string data(5 * 1024 * 1024 + 12345, '\0');
    std::mt19937 random(7);
    for (auto& c : data) {
        c = static_cast<char>(random());
    }
    const fs::path path = Write("large.bin", data);
    uint32_t code = 1;
    const std::string digest = Hash(path, &code);
    ASSERT_EQ(code, 0u);

    const std::string command =
        "openssl dgst -engine gost -md_gost12_256 -r '" + path.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read);
    EXPECT_EQ(digest, std::string(line).substr(0, 64));
}

TEST_F(HashFileTest, EmptyFileHasTheDigestOfNothing) {
    uint32_t code = 1;
    EXPECT_EQ(Hash(Write("empty", ""), &code),
              "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb");
    EXPECT_EQ(code, 0u);
}

TEST_F(HashFileTest, FailuresLeaveTheBlockEmptyAndSayWhy) {
    const fs::path present = Write("present", "x");
    // No writer ever opens it: reading it as a file would wait for good.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* oid;
        fs::path path;
        uint32_t code;
        std::string data;
    } cases[] = {
        {"1.2.643.7.1.1.2.3", present, QCERT_E_HASH_ALGORITHM, "1.2.643.7.1.1.2.3"},
        {"1.2.643.7.1.1.2.2", dir_ / "absent", QCERT_E_FILE_OPEN, (dir_ / "absent").string()},
        // Only regular files are inputs, as for the other file calls.
        {"1.2.643.7.1.1.2.2", dir_, QCERT_E_FILE_OPEN, dir_.string()},
        {"1.2.643.7.1.1.2.2", fifo, QCERT_E_FILE_OPEN, fifo.string()},
    };
    for (const auto& c : cases) {
        MemoryBlock digest{};
        EXPECT_EQ(QCERT_StrHashFile(ctx_.Get(), c.oid, c.path.c_str(), &digest), c.code);
        EXPECT_EQ(digest.Length, 0u);
        EXPECT_EQ(digest.Data, nullptr);
        const auto stack = ReadStack(ctx_.Get());
        ASSERT_FALSE(stack.empty());
        EXPECT_EQ(stack[0].data.rfind(c.data, 0), 0u) << stack[0].data;
    }
}

}  // namespace
}  // namespace zorp1test
