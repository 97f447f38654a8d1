#include "ZorpTestSupport.h"

namespace zorp1test {
namespace {

class DistinguishedNameTest : public RegistryTest {};

// Searches and every certificate record write a subject one way: most specific component
// first, short names, "," without blanks, values as they are, "+" inside a component.
TEST_F(DistinguishedNameTest, SubjectIsWrittenInTheOneFormAndFoundByIt) {
    const std::vector<NameField> fields = {
        {"C", "RU"},
        {"ST", "Московская обл."},
        {"L", "Москва"},
        {"street", "ул. Ленина, 1"},
        {"O", "Beta, Ltd"},
        {"OU", "Dept"},
        {"title", "Chief"},
        {"SN", "Ivanov"},
        {"GN", "Ivan", true},
        {"CN", "Ivanov\tIvan"},
        {"INN", "007700000000"},
        {"OGRN", "1027700000000"},
        {"OGRNIP", "304770000000000"},
        {"SNILS", "12345678901"},
        {"emailAddress", "ivanov@example.org"},
        {"DC", "example"},
        {"unstructuredName", "host"},
        {"1.2.643.100.4", "7700000000"},
    };
    const std::string expected =
        "1.2.643.100.4=7700000000,UNSTRUCTUREDNAME=host,DC=example,EMAIL=ivanov@example.org,"
        "SNILS=12345678901,OGRNIP=304770000000000,OGRN=1027700000000,INN=007700000000,"
        "CN=Ivanov\\x09Ivan,GN=Ivan+SN=Ivanov,T=Chief,OU=Dept,O=Beta, Ltd,"
        "STREET=ул. Ленина, 1,L=Москва,ST=Московская обл.,C=RU";

    ProfileSpec spec = Pki().Spec("P", "rsa-both");
    spec.storeFolder = MakeTempFolder("zorp1-dn");
    Pki().IssueRsaCertificate(fields, spec.storeFolder / "fields.pem");
    RegisterProfile("p", spec);
    ContextGuard ctx;
    ASSERT_EQ(QCERT_Initialize("P", 0x41, ctx.Out()), 0u) << StackText(ReadStack(nullptr));

    FindCertRequest all{};
    all.Flags = 0x100;
    FindCertResult result{};
    ASSERT_EQ(QCERT_FindCert(ctx.Get(), &all, &result), 0u);
    ASSERT_EQ(result.Count, 1u);
    EXPECT_EQ(std::string(result.Entries[0].Subject), expected);
    EXPECT_EQ(std::string(result.Entries[0].Issuer), Pki().Identity("rsa-ca").subject);
    QCERT_FreeFindResult(ctx.Get(), &result);

    FindCertRequest bySubject{};
    bySubject.Purpose = 4;
    bySubject.Subject = expected.c_str();
    ASSERT_EQ(QCERT_FindCert(ctx.Get(), &bySubject, &result), 0u)
        << StackText(ReadStack(ctx.Get()));
    EXPECT_EQ(result.Count, 1u);
    QCERT_FreeFindResult(ctx.Get(), &result);
}

}  // namespace
}  // namespace zorp1test
