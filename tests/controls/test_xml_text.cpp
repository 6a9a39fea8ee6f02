// The readers of command texts that the device simulator and the ONVIF back
// end share: what counts as the attribute or element asked for.
#include "controls/xml_text.h"

#include <gtest/gtest.h>

using qelm::xmltext::AttrOf;
using qelm::xmltext::ElementOf;

TEST(XmlTextTest, AttrOf)
{
    struct Case {
        const char* text;
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"<Q Time=\"2026-01-02\"/>", "Time", "2026-01-02"},
        {"<Q Time = \t\"a b\"/>", "Time", "a b"},                      // blanks around '='
        {"<Q StartTime=\"1\" Time=\"2\"/>", "Time", "2"},               // only at a word start
        {"Time=\"first\" Time=\"second\"", "Time", "first"},            // the first one
        {"<Q Time=1 Time=\"2\"/>", "Time", "2"},                        // an unquoted value is passed over
        {"<Q Time=\"open", "Time", ""},                                 // unterminated
        {"<Q Time", "Time", ""},                                        // cut after the name
        {"<Q Other=\"x\"/>", "Time", ""},
        {"", "Time", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AttrOf(c.text, c.name), c.want) << c.text;
}

TEST(XmlTextTest, ElementOf)
{
    EXPECT_EQ(ElementOf("<a><cmd>up</cmd><cmd>down</cmd></a>", "cmd"), "up");
    EXPECT_EQ(ElementOf("<cmd></cmd>", "cmd"), "");
    EXPECT_EQ(ElementOf("<cmd>up", "cmd"), "");                 // no end tag
    EXPECT_EQ(ElementOf("</cmd><cmd>x</cmd>", "cmd"), "x");      // an end before the start is not one
    EXPECT_EQ(ElementOf("<command>x</command>", "cmd"), "");
}
