// What an unfinished run left behind, taken back at the next start of the profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/FileHolder.h"
#include "../support/ProtocolFixture.h"
#include "handler/engine/StartRecovery.h"

namespace daskel::handler {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StartRecoveryTest : public testing::ProtocolFixture {
  protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        profile.Rules[0].Operation = "ENCR";
        profile.Rules[0].Masks = {"*.txt"};
    }
    fs::path In() const { return in; }
    uint32_t Recover() { return RecoverLeftovers(logs, profileName, profile); }
};

TEST_F(StartRecoveryTest, TemporaryNamesAreTakenBackWhenFreeAndTheirNameIs) {
    Write(In() / "a.txt.xtp", "left by a kill");
    Write(In() / "b.txt.xtp", "left");
    Write(In() / "b.txt", "arrived since");  // the name is taken: both stay
    Write(In() / "c.doc.xtp", "no rule takes c.doc");
    Write(In() / "d.TXT.XTP", "not our temporary name");
    Write(In() / "held.txt.xtp", "still in someone's hands");
    Write(In() / ".xtp", "no name at all");
    profile.Rules.push_back(profile.Rules[0]);
    profile.Rules[1].IsOn = 0;  // a rule that is off takes nothing
    profile.Rules[1].Masks = {"*.doc"};
    {
        testing::FileHolder holder(In() / "held.txt.xtp");
        ASSERT_EQ(Recover(), 0u);
    }
    EXPECT_THAT(Names(In()), ElementsAre(".xtp", "a.txt", "b.txt", "b.txt.xtp", "c.doc.xtp",
                                         "d.TXT.XTP", "held.txt.xtp"));
    EXPECT_EQ(Read(In() / "a.txt"), "left by a kill");
    EXPECT_EQ(Read(In() / "b.txt"), "arrived since");
    // Told in both logs, as a success.
    const std::string message = "File '" + (In() / "a.txt.xtp").string() +
                                "' left under its temporary name by an unfinished run was "
                                "renamed back to '" +
                                (In() / "a.txt").string() + "'\r\n";
    EXPECT_EQ(Read(Dir() / "log" / "2024.03.05 p.txt"),
              "09:05:07 05/03/2024 | Profile: p | Success | " + message);
    EXPECT_EQ(Read(Dir() / "log" / "2024.03.05 p - errors.txt"),
              "09:05:07 05/03/2024 | " + message);
}

TEST_F(StartRecoveryTest, UnfinishedOutputsAndTemporaryFilesAreRemovedWhenFree) {
    const fs::path temporaries = Dir() / "cache" / "daskel" / "tmp";
    fs::create_directories(temporaries);
    Write(out / ".a.txt.p7e.0123456789abcdef.daskel-part", "half an output");
    Write(out / ".b.txt.p7e.fedcba9876543210.daskel-part", "being written");
    Write(out / "done.p7e", "a finished output");
    Write(err / ".c.txt.0011223344556677.daskel-part", "half a copy");
    Write(temporaries / "~xx-AbC123", "plaintext of a packing");
    Write(temporaries / "~xx-held12", "another handler's packing");
    {
        testing::FileHolder part(out / ".b.txt.p7e.fedcba9876543210.daskel-part");
        testing::FileHolder packing(temporaries / "~xx-held12");
        ASSERT_EQ(Recover(), 0u);
    }
    EXPECT_THAT(Names(out), ElementsAre(".b.txt.p7e.fedcba9876543210.daskel-part", "done.p7e"));
    EXPECT_THAT(Names(err), IsEmpty());
    EXPECT_THAT(Names(temporaries), ElementsAre("~xx-held12"));
    EXPECT_FALSE(fs::exists(logs / "2024.03.05 p.txt"));  // nothing to tell
}

TEST_F(StartRecoveryTest, AFailedRecordEndsTheStart) {
    Write(In() / "a.txt.xtp", "left");
    fs::remove_all(logs);
    Write(logs, "a file where the log folder should be");
    EXPECT_NE(Recover(), 0u);
    EXPECT_EQ(Read(In() / "a.txt"), "left");
}

}  // namespace
}  // namespace daskel::handler
