/*
 * Checks parsing, printing and matching of IP lists, then the built-in lists and the loopback and
 * private checks. Most tests compare the String() form, which shows the order of entries, the
 * cleared host bits and the prefix lengths in one go. Tables of cases place addresses just inside
 * and just outside a range, and add text that is no address.
 */
#include "container/ip_list.h"

#include <gtest/gtest.h>

namespace signaling::container {
namespace {

TEST(IPListTest, ParsesNetworksAndSingleAddresses) {
  // The blank entry between the commas is dropped, and the single address becomes a /32 network.
  auto list = ParseIPList(" 192.168.0.0/16 , ,10.1.2.3 ");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Networks().size(), 2u);
  EXPECT_EQ(list->String(), "[192.168.0.0/16, 10.1.2.3/32]");
  EXPECT_FALSE(list->Empty());

  struct Case {
    std::string_view ip;
    bool contained;
  };
  const Case cases[] = {
      {"192.168.1.1", true},  {"192.168.255.255", true}, {"192.169.0.1", false},
      {"10.1.2.3", true},     {"10.1.2.4", false},       {"::ffff:192.168.3.4", true},
      {"::1", false},         {"not-an-ip", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->Contains(c.ip), c.contained) << c.ip;
}

TEST(IPListTest, MasksHostBitsAndHandlesIPv6) {
  // The entries are given with host bits set, and the printed list shows them cleared. A /32 on
  // IPv6 covers the first four bytes, so 2001:db8:ffff::5 matches and 2001:db9::5 differs in the
  // fourth byte.
  auto list = ParseIPList("10.1.2.3/8,2001:db8::1/32,::1");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->String(), "[10.0.0.0/8, 2001:db8::/32, ::1/128]");
  EXPECT_TRUE(list->Contains("10.200.0.1"));
  EXPECT_TRUE(list->Contains("2001:db8:ffff::5"));
  EXPECT_FALSE(list->Contains("2001:db9::5"));
  EXPECT_TRUE(list->Contains("::1"));
  EXPECT_FALSE(list->Contains("::2"));
}

TEST(IPListTest, EmptyTextGivesEmptyList) {
  for (std::string_view text : {"", " ", " , ,"}) {
    auto list = ParseIPList(text);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->Empty());
    EXPECT_EQ(list->String(), "[]");
    EXPECT_FALSE(list->Contains("127.0.0.1"));
  }
}

TEST(IPListTest, BadEntryFailsWholeList) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The slash decides which message is expected: entries with one are reported as address/subnet
  // with the CIDR error appended, the others as a plain address. In the first case a valid entry
  // comes before the bad one and still no list is returned.
  const Case cases[] = {
      {"127.0.0.1, foo", "invalid IP address foo"},
      {"1.2.3", "invalid IP address 1.2.3"},
      {"fe80::1%eth0", "invalid IP address fe80::1%eth0"},
      {"10.0.0.0/33", "invalid IP address/subnet 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33"},
      {"::/129", "invalid IP address/subnet ::/129: invalid CIDR address: ::/129"},
      {"10.0.0.0/", "invalid IP address/subnet 10.0.0.0/: invalid CIDR address: 10.0.0.0/"},
      {"10.0.0.0/-1", "invalid IP address/subnet 10.0.0.0/-1: invalid CIDR address: 10.0.0.0/-1"},
      {"foo/8", "invalid IP address/subnet foo/8: invalid CIDR address: foo/8"},
  };
  for (const auto& c : cases) {
    auto list = ParseIPList(c.text);
    ASSERT_FALSE(list) << c.text;
    EXPECT_EQ(list.error().Text(), c.error);
  }
}

TEST(IPListTest, Defaults) {
  EXPECT_EQ(DefaultAllowedIPs().String(), "[127.0.0.1/32, ::1/128]");
  IPList priv = DefaultPrivateIPs();
  EXPECT_EQ(priv.String(), "[127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16]");
  EXPECT_TRUE(priv.Contains("172.31.255.1"));
  EXPECT_FALSE(priv.Contains("172.32.0.1"));
  EXPECT_TRUE(priv.Contains("127.0.0.53"));
}

TEST(IPListTest, LoopbackAndPrivateClassification) {
  struct Case {
    std::string_view ip;
    bool loopback;
    bool priv;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},   {"127.1.2.3", true, false},  {"::1", true, false},
      {"::ffff:127.0.0.1", true, false}, {"10.0.0.1", false, true}, {"172.16.0.1", false, true},
      {"172.15.0.1", false, false}, {"192.168.1.1", false, true}, {"fd00::1", false, true},
      {"fe80::1", false, false},    {"8.8.8.8", false, false},   {"localhost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackIP(c.ip), c.loopback) << c.ip;
    EXPECT_EQ(IsPrivateIP(c.ip), c.priv) << c.ip;
  }
}

}  // namespace
}  // namespace signaling::container
