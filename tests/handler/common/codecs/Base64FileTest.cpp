#include "handler/common/codecs/Base64File.h"
#include "tests/handler/support/ArchiveTestSupport.h"

namespace daskel::handler::test {
namespace {

// Plain RFC 4648 encoding, one piece, as a reference.
Bytes Reference(const Bytes& data) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        if (n > 1)
            v |= static_cast<uint8_t>(data[i + 1]) << 8;
        if (n > 2)
            v |= static_cast<uint8_t>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The reference text broken after every 76 characters, without a final break after a
// shorter last line.
Bytes Lines(const Bytes& text) {
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 76) {
        out += text.substr(i, 76);
        if (i + 76 <= text.size()) {
            out += '\n';
        }
    }
    return out;
}

class Base64FileTest : public TempDirTest {
  protected:
    int32_t Encode(const Bytes& data, Bytes& text) {
        WriteBytes(Path("plain"), data);
        fs::remove(Path("plain.b64"));
        const int32_t rc = Base64ConvertFile(Path("plain"), Path("plain.b64"), true);
        text = rc == 0 ? ReadBytes(Path("plain.b64")) : Bytes();
        return rc;
    }
    int32_t Decode(const Bytes& text, Bytes& data, uint64_t* groupAt = nullptr) {
        WriteBytes(Path("text"), text);
        fs::remove(Path("decoded"));
        const int32_t rc = Base64ConvertFile(Path("text"), Path("decoded"), false, groupAt);
        data = rc == 0 ? ReadBytes(Path("decoded")) : Bytes();
        return rc;
    }
};

TEST_F(Base64FileTest, LineLayout) {
    const std::pair<Bytes, Bytes> cases[] = {
        {"", ""},
        {"abc", "YWJj"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {Bytes(57, 'x'), Reference(Bytes(57, 'x')) + "\n"},
        {Bytes(58, 'x'), Reference(Bytes(57, 'x')) + "\neA=="},
        {Bytes(114, 'y'), Lines(Reference(Bytes(114, 'y')))},
    };
    for (const auto& [data, expected] : cases) {
        Bytes text;
        ASSERT_EQ(Encode(data, text), 0);
        EXPECT_EQ(text, expected) << data.size() << " bytes";
    }
    Bytes text;
    ASSERT_EQ(Encode(Bytes(58, 'x'), text), 0);
    EXPECT_EQ(text.size(), 76u + 1 + 4);
}

// Blocks of 30,000 bytes must not disturb the groups or the line count across them.
TEST_F(Base64FileTest, LargeFilesMatchTheOnePieceEncodingAndComeBack) {
    for (const size_t size : {30000u, 30001u, 90000u, 1048576u + 1}) {
        const Bytes data = MakeData(size, static_cast<uint32_t>(size));
        Bytes text;
        ASSERT_EQ(Encode(data, text), 0);
        EXPECT_TRUE(SameBytes(text, Lines(Reference(data)))) << size;
        Bytes back;
        ASSERT_EQ(Decode(text, back), 0);
        EXPECT_TRUE(SameBytes(back, data)) << size;
    }
}

TEST_F(Base64FileTest, MatchesTheBase64CommandByteForByte) {
    for (const size_t size : {57u * 1000, 57u * 1000 + 1, 5u}) {
        const Bytes data = MakeData(size, 11);
        Bytes ours;
        ASSERT_EQ(Encode(data, ours), 0);
        ASSERT_EQ(Shell("base64 -w 76 " + Quote(Path("plain")) + " > " + Quote(Path("theirs"))), 0);
        const Bytes theirs = ReadBytes(Path("theirs"));
        // base64 always ends with a line feed; ours only after a full last line.
        EXPECT_TRUE(SameBytes(size % 57 == 0 ? ours : ours + "\n", theirs)) << size;
        Bytes back;
        ASSERT_EQ(Decode(theirs, back), 0);
        EXPECT_TRUE(SameBytes(back, data));
        ASSERT_EQ(Shell("base64 -d " + Quote(Path("plain.b64")) + " > " + Quote(Path("by-base64"))),
                  0);
        EXPECT_TRUE(SameBytes(ReadBytes(Path("by-base64")), data));
    }
}

TEST_F(Base64FileTest, DecoderAcceptsLineEndsAndArmour) {
    const std::pair<Bytes, Bytes> cases[] = {
        {"", ""},
        {"YWJj", "abc"},
        {"YWJj\r\nZGVm\r\n", "abcdef"},
        {"YW\tJj", "abc"},
        {"YQ==\r\n", "a"},
        {"YWI=\n", "ab"},
        {"-----BEGIN DATA 1-----\r\nYWJj\r\n-----END DATA 1-----\r\n", "abc"},
        {"-----BEGIN CMS-----\nYWJj", "abc"},
        {"YWJj\n-----END CMS-----", "abc"},
        {"YQ==\n-----END X-----\n\n\n", "a"},
        {"--BEGIN--YWJj", "abc"},
    };
    for (const auto& [text, expected] : cases) {
        Bytes data;
        ASSERT_EQ(Decode(text, data), 0) << text;
        EXPECT_EQ(data, expected) << text;
    }
}

TEST_F(Base64FileTest, DecoderErrorsHaveTheirCodesTextsAndLeaveNoOutput) {
    const std::pair<Bytes, int32_t> cases[] = {
        {"YW Jj", kB64IllegalSymbol},
        {"YWJj*", kB64IllegalSymbol},
        {"YWJj\xC3\xA9", kB64IllegalSymbol},
        {"YWJj\r\n\r\nZGVm", kB64ControlRun},
        {"\r\n-----BEGIN X-----\r\nYWJj", kB64BadArmour},
        {"-----BEGAN X-----\nYWJj", kB64BadArmour},
        {"YWJj\n-----FIN-----", kB64BadArmour},
        {"YWJj\n-----END X-----\ntrailing", kB64TextAfterEnd},
        {"QQ===", kB64ThirdPad},
        {"QQ==QQ", kB64DataAfterPad},
        {"QQ== ", kB64IllegalSymbol},
    };
    for (const auto& [text, code] : cases) {
        Bytes data;
        EXPECT_EQ(Decode(text, data), code) << text;
        EXPECT_FALSE(fs::exists(Path("decoded"))) << text;
    }
    EXPECT_EQ(Base64ResultText(kB64IllegalSymbol, platform::Edition::English),
              "Illegal Base64 symbol");
    for (const int32_t code : {-3, -4, -5, -6, -7, -8}) {
        EXPECT_EQ(Base64ResultText(code, platform::Edition::English), "Illegal Base64 format");
        EXPECT_EQ(Base64ResultText(code, platform::Edition::Russian), "Недопустимый формат Base64");
    }
    EXPECT_EQ(Base64ResultText(-2, platform::Edition::Russian), "Недопустимый символ в Base64");
    EXPECT_EQ(Base64ResultText(2, platform::Edition::English), "");
}

// Text that ends inside a group of four characters lacks bytes (it was cut short, or its
// last character stands for none): refused, as `base64 -d` refuses it, at the offset where
// that group begins, and nothing is left.
TEST_F(Base64FileTest, AnIncompleteLastGroupIsRefusedWhereItBegins) {
    const Bytes thousand = MakeData(1000, 5);
    Bytes text;
    ASSERT_EQ(Encode(thousand, text), 0);
    ASSERT_EQ(text.substr(text.size() - 2), "==");
    struct Case {
        Bytes text;
        uint64_t offset;
        bool armour;  // base64 takes no armour lines
    };
    const Case cases[] = {
        {"YQ", 0, false},
        {"YQ=", 0, false},
        {"YWJjZ", 4, false},
        {"YWJjZA=", 4, false},
        {"YWJj=", 4, false},
        {"YWI==", 4, false},
        {"YWJj\r\nZGV\r\n", 6, false},
        {text.substr(0, 500), 498, false},               // cut short
        {text.substr(0, text.size() - 3), 1349, false},  // one character of the last group
        {"-----BEGIN X-----\nYWJjZ\n-----END X-----\n", 22, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::EscapeControls(c.text.substr(0, 40)));
        Bytes data;
        uint64_t at = 0;
        EXPECT_EQ(Decode(c.text, data, &at), kB64IncompleteGroup);
        EXPECT_EQ(at, c.offset);
        EXPECT_FALSE(fs::exists(Path("decoded")));
        if (!c.armour) {
            EXPECT_NE(Shell("base64 -d " + Quote(Path("text"))), 0);
        }
    }
}

TEST_F(Base64FileTest, EndLineIsLookedAtForOneBlockOnly) {
    Bytes text = "YWJj\n-----END X-----";
    text += Bytes(30000, '\n');
    text += "junk";
    Bytes data;
    EXPECT_EQ(Decode(text, data), 0);
    EXPECT_EQ(data, "abc");
}

TEST_F(Base64FileTest, SystemErrorsAreWindowsNumbered) {
    EXPECT_EQ(Base64ConvertFile(Path("missing"), Path("out"), true), 2);
    WriteBytes(Path("in"), "abc");
    WriteBytes(Path("taken"), "keep");
    EXPECT_EQ(Base64ConvertFile(Path("in"), Path("taken"), true), 80);
    EXPECT_EQ(ReadBytes(Path("taken")), "keep");
    EXPECT_EQ(Listing(Dir()), (std::vector<std::string>{"in", "taken"}));
}

}  // namespace
}  // namespace daskel::handler::test
