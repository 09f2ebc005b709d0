// The management client: rows whose names are not valid UTF-8 stay readable.
#include "mgmt_client.h"

#include <gtest/gtest.h>

#include "test_edge.h"

TEST(WithValidUtf8, EscapesEveryByteOutsideValidSequencesOnly) {
    struct utf8_case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain \"json\"", "plain \"json\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"caf\xe9", "caf\\u00e9"},                       // a lone Latin-1 byte
        {"\xff\xfe", "\\u00ff\\u00fe"},
        {"\xc3", "\\u00c3"},                             // cut short at the end
        {"\xc3(", "\\u00c3("},                           // no continuation byte
        {"\xc0\xaf", "\\u00c0\\u00af"},                  // overlong
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},       // a surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(with_valid_utf8(c.in.data(), c.in.size()), c.out) << c.in;
}

// A community named in Latin-1 by some edge: its row still arrives, the
// byte read as the character of its value.
TEST(MgmtQuery, ARowWithANameThatIsNotUtf8IsKept) {
    test_supernode sn;
    ASSERT_TRUE(sn.start()) << sn.log();
    test_edge e(sn.port, "caf\xe9", make_mac(0x02, 0, 0, 0, 0x71, 1));
    ASSERT_TRUE(e.register_super());
    mgmt_target target;
    target.port = sn.mgmt_port;
    const mgmt_result r = mgmt_query(target, "edges");
    ASSERT_EQ(r.outcome, mgmt_outcome::ok) << r.error;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0]["community"], "caf\xc3\xa9");
}
