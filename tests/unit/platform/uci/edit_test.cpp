// The library's edits: return codes, what they change and what they record.
#include "uci_fixture.h"

#include <cstring>
#include <vector>

namespace
{

// "cmd sec[.opt][=value]" per recorded change, in order.
std::string pending(uci_package *p)
{
	static const char *const names[] = {"add",     "remove",   "change",  "rename",
	                                    "reorder", "list_add", "list_del"};
	std::string out;
	uci_element *e;
	uci_foreach_element(&p->delta, e)
	{
		uci_delta *d = container_of(e, uci_delta, e);
		out += std::string(names[d->cmd]) + " " + d->section;
		if (e->name)
			out += std::string(".") + e->name;
		if (d->value)
			out += std::string("=") + d->value;
		out += "\n";
	}
	return out;
}

enum Op { SET, ADD_LIST, DEL_LIST, DELETE, RENAME, REORDER };

struct EditCase {
	Op op;
	const char *path;
	int rc;
	const char *dump;    // the package afterwards; nullptr: unchanged
	const char *records; // what was recorded
};

const char base[] = "config t a\n option x 1\n list l p\n list l q\n list l p\n"
                    "config t\n option y 2\nconfig u b\n";
const char base_dump[] = "a=t\na.x=1\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n";

const EditCase edit_cases[] = {
        {SET, "p.a.x=9", UCI_OK, "a=t\na.x=9\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "change a.x=9\n"},
        {SET, "p.a.x=1", UCI_OK, nullptr, ""},
        {SET, "p.a.l=s", UCI_OK, "a=t\na.x=1\na.l=s\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "change a.l=s\n"},
        {SET, "p.a.x=", UCI_OK, "a=t\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "remove a.x\n"},
        {SET, "p.a.nope=", UCI_OK, nullptr, ""},
        {SET, "p.nosuch.x=1", UCI_ERR_INVAL, nullptr, ""},
        {SET, "p.a", UCI_ERR_INVAL, nullptr, ""},
        {SET, "p.n=v", UCI_OK, "a=t\na.x=1\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\nn=v\n",
         "change n=v\n"},
        {SET, "p.b=w", UCI_OK, "a=t\na.x=1\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=w\n",
         "change b=w\n"},
        {SET, "p.b=bad type", UCI_ERR_INVAL, nullptr, ""},
        {SET, "p.@t[1]=w", UCI_OK, "a=t\na.x=1\na.l=[p,q,p]\n~cfg02b619=w\ncfg02b619.y=2\nb=u\n",
         "change cfg02b619=w\n"},
        {SET, "p.@t[1]=long", UCI_OK,
         "a=t\na.x=1\na.l=[p,q,p]\ncfg02b619=long\ncfg02b619.y=2\nb=u\n",
         "change cfg02b619=long\n"},
        {ADD_LIST, "p.a.x=2", UCI_OK,
         "a=t\na.x=[1,2]\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n", "list_add a.x=2\n"},
        {ADD_LIST, "p.b.m=", UCI_OK,
         "a=t\na.x=1\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\nb.m=[]\n", "list_add b.m=\n"},
        {ADD_LIST, "p.nosuch.m=1", UCI_ERR_INVAL, nullptr, ""},
        {DEL_LIST, "p.a.l=p", UCI_OK, "a=t\na.x=1\na.l=[q]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "list_del a.l=p\n"},
        {DEL_LIST, "p.a.x=1", UCI_OK, nullptr, ""},
        {DEL_LIST, "p.a.nope=1", UCI_OK, nullptr, ""},
        {DELETE, "p.a.l=1", UCI_OK, "a=t\na.x=1\na.l=[p,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "remove a.l=1\n"},
        {DELETE, "p.a.l=7", UCI_OK, nullptr, ""},
        {DELETE, "p.a.x=0", UCI_OK, "a=t\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "remove a.x=0\n"},
        {DELETE, "p.a", UCI_OK, "~cfg02b619=t\ncfg02b619.y=2\nb=u\n", "remove a\n"},
        {DELETE, "p.a.nope", UCI_ERR_NOTFOUND, nullptr, ""},
        {DELETE, "p.nosuch", UCI_ERR_NOTFOUND, nullptr, ""},
        {RENAME, "p.@t[1]=named", UCI_OK, "a=t\na.x=1\na.l=[p,q,p]\nnamed=t\nnamed.y=2\nb=u\n",
         "rename cfg02b619=named\n"},
        {RENAME, "p.a.x=z", UCI_OK, "a=t\na.z=1\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\nb=u\n",
         "rename a.x=z\n"},
        {RENAME, "p.nosuch=z", UCI_ERR_NOTFOUND, nullptr, ""},
        // a second section or option of one name would not read back
        {RENAME, "p.a=b", UCI_ERR_DUPLICATE, nullptr, ""},
        {RENAME, "p.a.x=l", UCI_ERR_DUPLICATE, nullptr, ""},
        {RENAME, "p.a", UCI_ERR_INVAL, nullptr, ""},
        {REORDER, "p.b=0", UCI_OK, "b=u\na=t\na.x=1\na.l=[p,q,p]\n~cfg02b619=t\ncfg02b619.y=2\n",
         "reorder b=0\n"},
        {REORDER, "p.a=99", UCI_OK, "~cfg02b619=t\ncfg02b619.y=2\nb=u\na=t\na.x=1\na.l=[p,q,p]\n",
         "reorder a=99\n"},
        {REORDER, "p.a=-3", UCI_OK, nullptr, ""},
};

void PrintTo(const EditCase &c, std::ostream *os)
{
	*os << c.path;
}

class UciEdit : public UciDir, public ::testing::WithParamInterface<EditCase>
{
};

TEST_P(UciEdit, ChangesAndRecords)
{
	const EditCase &c = GetParam();
	write_config("p", base);
	std::vector<char> buf(c.path, c.path + strlen(c.path) + 1);
	uci_ptr ptr{};
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, buf.data(), true), UCI_OK);
	int rc = -1;
	switch (c.op) {
	case SET:
		rc = uci_set(ctx, &ptr);
		break;
	case ADD_LIST:
		rc = uci_add_list(ctx, &ptr);
		break;
	case DEL_LIST:
		rc = uci_del_list(ctx, &ptr);
		break;
	case DELETE:
		rc = uci_delete(ctx, &ptr);
		break;
	case RENAME:
		rc = uci_rename(ctx, &ptr);
		break;
	case REORDER:
		ASSERT_NE(ptr.s, nullptr);
		rc = uci_reorder_section(ctx, ptr.s, std::atoi(ptr.value));
		break;
	}
	EXPECT_EQ(rc, c.rc);
	EXPECT_EQ(ctx->err, c.rc);
	EXPECT_EQ(dump(ptr.p), c.dump ? c.dump : base_dump);
	EXPECT_EQ(pending(ptr.p), c.records);
}

INSTANTIATE_TEST_SUITE_P(Cases, UciEdit, ::testing::ValuesIn(edit_cases));

// Anonymous names come from a counter that never goes back: a section added
// after a delete does not take the deleted one's name.
TEST_F(UciDir, AddSectionNamesFromTheCounter)
{
	write_config("p", "config t\nconfig t\nconfig x named\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK);
	uci_ptr ptr{};
	char path[] = "p.@t[-1]";
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, path, true), UCI_OK);
	ASSERT_EQ(uci_delete(ctx, &ptr), UCI_OK);
	uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(ctx, p, "t", &s), UCI_OK);
	EXPECT_STREQ(s->e.name, "cfg04b619");
	EXPECT_TRUE(s->anonymous);
	EXPECT_EQ(pending(p), "remove cfg02b619\nadd cfg04b619=t\n");
	EXPECT_EQ(uci_add_section(ctx, p, "t", nullptr), UCI_OK);
	EXPECT_EQ(dump(p), "~cfg01b619=t\nnamed=x\n~cfg04b619=t\n~cfg05b619=t\n");
}

// A package loaded by path has no delta file: nothing is recorded and a save
// writes the file itself.
TEST_F(UciDir, PackageByPathSavesToItsFile)
{
	std::string path = write("abs.conf", "config t a\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, path.c_str(), &p), UCI_OK);
	uci_ptr ptr{};
	ptr.package = "abs.conf"; // a name with a dot: given by parts
	ptr.section = "a";
	ptr.option = "x";
	ptr.value = "1";
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, nullptr, true), UCI_OK);
	ASSERT_EQ(uci_set(ctx, &ptr), UCI_OK);
	EXPECT_EQ(pending(p), "");
	ASSERT_EQ(uci_save(ctx, p), UCI_OK);
	std::ifstream f(path);
	std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, "\nconfig t 'a'\n\toption x '1'\n\n");
	uci_ptr rev{};
	rev.p = p;
	EXPECT_EQ(uci_revert(ctx, &rev), UCI_ERR_INVAL);
}

TEST_F(UciDir, ListConfigs)
{
	write_config("p", "");
	write_config("abs", "");
	write_config("x.y", "");
	write_config(".hidden", "");
	ASSERT_EQ(mkdir((confdir + "/dir").c_str(), 0700), 0);
	char **list = nullptr;
	ASSERT_EQ(uci_list_configs(ctx, &list), UCI_OK);
	std::string names;
	for (char **n = list; *n; n++)
		names += std::string(*n) + " ";
	std::free(list);
	EXPECT_EQ(names, "abs p ");

	ASSERT_EQ(uci_set_confdir(ctx, (root + "/none").c_str()), UCI_OK);
	EXPECT_EQ(uci_list_configs(ctx, &list), UCI_ERR_NOTFOUND);
}

} // namespace
