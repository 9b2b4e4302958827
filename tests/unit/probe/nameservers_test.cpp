/*
 * Hands configuration text to parse_ns through an in-memory stream and compares the resulting
 * globals, the address table with its ns_count, with the expected addresses. The globals outlast a
 * case, so they are set to one known entry and index 0 before parsing; a replaced table shows by
 * index -1, a kept one by index 0.
 */
#include "probe/nameservers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> table()
{
	std::vector<std::string> out;
	for (int i = 0; i < ns_count; i++) {
		in_addr a{};
		a.s_addr = nameservers[i];
		// inet_ntoa returns a static buffer that the next call overwrites, so the text is copied
		// into a string at once.
		out.push_back(inet_ntoa(a));
	}
	return out;
}

void parse_text(const std::string &text)
{
	// The stream is opened for reading, so the const_cast leads to no write into text.
	FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	ASSERT_NE(f, nullptr);
	parse_ns(f);
	fclose(f);
}

TEST(Nameservers, ParseTable)
{
	std::string twelve;
	std::vector<std::string> first_ten;
	for (int i = 1; i <= 12; i++) {
		twelve += "nameserver 198.51.100." + std::to_string(i) + "\n";
		if (i <= 10)
			first_ten.push_back("198.51.100." + std::to_string(i));
	}
	struct parse_case {
		const char *what;
		std::string file;
		std::vector<std::string> want; /* empty: the table before stays */
	} const cases[] = {
	        {"twelve lines keep the first ten", twelve, first_ten},
	        {"unusable lines give no entry",
	         "nameserver 2001:db8::1\nnameserver 0.0.0.0\n#nameserver 192.0.2.9\n"
	         " nameserver 192.0.2.8\nnameserver 255.255.255.255\nnameserver bogus\n"
	         "search lan\nnameserver 192.0.2.1\nnameserver\t192.0.2.2 # second\n",
	         {"192.0.2.1", "192.0.2.2"}},
	        {"no IPv4 nameserver keeps the old table",
	         "nameserver 2001:db8::53\n# empty\n",
	         {}},
	        {"an empty file keeps the old table", "", {}},
	};
	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.what);
		ns_count = 1;
		nameservers[0] = inet_addr("203.0.113.1");
		ns_index = 0;
		parse_text(c.file);
		if (c.want.empty()) {
			EXPECT_EQ(table(), std::vector<std::string>{"203.0.113.1"});
			EXPECT_EQ(ns_index, 0);
		} else {
			EXPECT_EQ(table(), c.want);
			EXPECT_EQ(ns_index, -1);
		}
	}
}

} // namespace
