#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"
#include "zorp1/zorp1.h"

using daskel::platform::Edition;
using daskel::platform::SetEdition;

namespace {

std::string Text(uint32_t code, uint32_t size = 1024) {
    std::string buffer(size, '\x7F');
    const char* p = QCERT_GetErrorText(code, buffer.data(), size);
    return p != nullptr ? std::string(p) : std::string("<none>");
}

class ErrorTextTest : public ::testing::Test {
  protected:
    void TearDown() override { SetEdition(Edition::English); }
};

TEST_F(ErrorTextTest, GivesBothEditionsOfLibraryAndProgramCodes) {
    struct Case {
        uint32_t code;
        const char* english;
        const char* russian;
    } cases[] = {
        {0, "The operation completed successfully", "Операция успешно завершена"},
        {QCERT_E_KEY_EXPOSED, "Private key file is readable by other users",
         "Файл закрытого ключа доступен для чтения другим пользователям"},
        {QCERT_E_NOT_FOUND, "Certificate not found", "Сертификат не найден"},
        {QCERT_E_NO_SIGNATURE, "Data holds no signature", "Данные не содержат подписи"},
        {QCERT_E_NO_TIMESTAMP, "Signature has no time stamp", "Подпись не содержит штампа времени"},
        {0xE1718004u, "File size more than 2 GB or zero", "Размер файла больше 2ГБ или равен нулю"},
        {0xE171800Au, "File '%s' with temporate extension %s was skipped",
         "Файл '%s' с временным расширением %s был пропущен"},
    };
    for (const auto& c : cases) {
        SetEdition(Edition::English);
        EXPECT_EQ(Text(c.code), c.english) << std::hex << c.code;
        SetEdition(Edition::Russian);
        EXPECT_EQ(Text(c.code), c.russian) << std::hex << c.code;
    }
}

TEST_F(ErrorTextTest, EveryLibraryCodeHasTheLibraryMarkAndTextsInBothEditions) {
    for (uint32_t low = 0; low <= 0x1FF; ++low) {
        const uint32_t code = 0xE0700000u | low;
        SetEdition(Edition::English);
        const std::string english = Text(code);
        SetEdition(Edition::Russian);
        const std::string russian = Text(code);
        EXPECT_EQ(english == "<none>", russian == "<none>") << std::hex << code;
        if (english != "<none>") {
            EXPECT_NE(english, russian) << std::hex << code;
            EXPECT_NE(code & 0x20000000u, 0u);
        }
    }
}

TEST_F(ErrorTextTest, UnknownCodesGiveNothing) {
    for (uint32_t code : {0xE0700FFFu, 0xE1718005u, 0xE171800Cu, 5u, 0x40020u}) {
        EXPECT_EQ(Text(code), "<none>") << std::hex << code;
    }
}

TEST_F(ErrorTextTest, ShortBufferIsCutOnACharacterBoundary) {
    SetEdition(Edition::Russian);
    // Two bytes per letter: a buffer of 5 or 6 bytes holds two letters, of 8 three.
    EXPECT_EQ(Text(QCERT_E_NOT_FOUND, 5), "Се");
    EXPECT_EQ(Text(QCERT_E_NOT_FOUND, 6), "Се");
    EXPECT_EQ(Text(QCERT_E_NOT_FOUND, 8), "Сер");
    char byte = 'x';
    EXPECT_EQ(QCERT_GetErrorText(QCERT_E_NOT_FOUND, &byte, 1), &byte);
    EXPECT_EQ(byte, '\0');
}

}  // namespace
