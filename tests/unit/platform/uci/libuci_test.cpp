// Contexts, uci_load's name resolution, delta files and error texts.
#include "uci_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

namespace
{

TEST(UciContext, Defaults)
{
	uci_context *ctx = uci_alloc_context();
	ASSERT_NE(ctx, nullptr);
	EXPECT_STREQ(ctx->confdir, "/etc/config");
	EXPECT_STREQ(ctx->savedir, "/tmp/.uci");
	EXPECT_STREQ(ctx->conf2dir, "/var/run/uci");
	EXPECT_EQ(ctx->flags, UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
	EXPECT_TRUE(uci_list_empty(&ctx->root));
	EXPECT_EQ(uci_set_confdir(ctx, nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(ctx->err, UCI_ERR_INVAL);
	EXPECT_STREQ(ctx->confdir, "/etc/config");
	EXPECT_EQ(uci_add_delta_path(ctx, "/tmp/.uci"), UCI_ERR_DUPLICATE);
	uci_free_context(ctx);
	uci_free_context(nullptr);
}

TEST(UciContext, NullArguments)
{
	uci_package *p = nullptr;
	uci_element *e = nullptr;
	EXPECT_EQ(uci_load(nullptr, "x", &p), UCI_ERR_INVAL);
	EXPECT_EQ(uci_unload(nullptr, p), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_next(nullptr, &e, nullptr, "x"), UCI_ERR_INVAL);
	EXPECT_EQ(uci_set_confdir(nullptr, "/x"), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_package(nullptr, "x"), nullptr);
	uci_context *ctx = uci_alloc_context();
	EXPECT_EQ(uci_load(ctx, nullptr, &p), UCI_ERR_INVAL);
	EXPECT_EQ(uci_unload(ctx, nullptr), UCI_ERR_INVAL);
	uci_free_context(ctx);
}

TEST_F(UciDir, ByNameAndByPath)
{
	write_config("net", "config t s\n");
	std::string abs = write("x.conf", "package ignored\nconfig u v\n");
	uci_package *p = nullptr, *q = nullptr;
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
	EXPECT_STREQ(p->e.name, "net");
	EXPECT_EQ(std::string(p->path), confdir + "/net");
	EXPECT_EQ(p->ctx, ctx);
	ASSERT_EQ(uci_load(ctx, abs.c_str(), &q), UCI_OK);
	EXPECT_STREQ(q->e.name, "x.conf");
	EXPECT_EQ(std::string(q->path), abs);
	EXPECT_EQ(dump(q), "v=u\n");

	// loaded packages in load order
	std::string names;
	uci_element *e;
	uci_foreach_element(&ctx->root, e)
	{
		names += std::string(e->name) + ";";
	}
	EXPECT_EQ(names, "net;x.conf;");
	EXPECT_EQ(uci_lookup_package(ctx, "x.conf"), q);
}

TEST_F(UciDir, RelativePath)
{
	write("rel", "config t s\n");
	char *old = getcwd(nullptr, 0);
	ASSERT_EQ(chdir(root.c_str()), 0);
	uci_package *p = nullptr;
	int rc = uci_load(ctx, "./rel", &p);
	ASSERT_EQ(chdir(old), 0);
	std::free(old);
	ASSERT_EQ(rc, UCI_OK);
	EXPECT_STREQ(p->e.name, "rel");
}

struct BadName {
	const char *name;
	int err;
};

class UciBadName : public UciDir, public ::testing::WithParamInterface<BadName>
{
};

TEST_P(UciBadName, Refused)
{
	write_config("present", "config t s\n");
	ASSERT_EQ(mkdir((confdir + "/dir").c_str(), 0700), 0);
	uci_package *p = nullptr;
	EXPECT_EQ(uci_load(ctx, GetParam().name, &p), GetParam().err);
	EXPECT_EQ(ctx->err, GetParam().err);
	EXPECT_EQ(p, nullptr);
	EXPECT_TRUE(uci_list_empty(&ctx->root));
}

INSTANTIATE_TEST_SUITE_P(
        Cases, UciBadName,
        ::testing::Values(BadName{"missing", UCI_ERR_NOTFOUND}, BadName{"dir", UCI_ERR_NOTFOUND},
                          BadName{"/nonexistent/present", UCI_ERR_NOTFOUND},
                          BadName{"../config/present", UCI_ERR_NOTFOUND},
                          BadName{".present", UCI_ERR_NOTFOUND},
                          BadName{"sub/present", UCI_ERR_INVAL}, BadName{"a b", UCI_ERR_INVAL},
                          BadName{"", UCI_ERR_INVAL}, BadName{"/", UCI_ERR_INVAL}));

// Run in a child that is not root (dropping to "nobody" when needed), since root reads anything.
TEST_F(UciDir, UnreadableFileIsIoError)
{
	write_config("locked", "config t s\n");
	ASSERT_EQ(chmod(root.c_str(), 0755), 0);
	ASSERT_EQ(chmod(confdir.c_str(), 0755), 0);
	ASSERT_EQ(chmod((confdir + "/locked").c_str(), 0), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(100);
		_exit(uci_load(ctx, "locked", nullptr));
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), UCI_ERR_IO);
}

TEST_F(UciDir, DuplicateLoadAndUnload)
{
	write_config("net", "config t s\n");
	std::string abs = confdir + "/net";
	uci_package *p = nullptr, *again = nullptr;
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
	EXPECT_EQ(uci_load(ctx, "net", &again), UCI_ERR_DUPLICATE);
	EXPECT_EQ(uci_load(ctx, abs.c_str(), &again), UCI_ERR_DUPLICATE);
	EXPECT_EQ(again, nullptr);

	// a package of another context is not ours to free
	uci_context *other = uci_alloc_context();
	EXPECT_EQ(uci_unload(other, p), UCI_ERR_INVAL);
	uci_free_context(other);

	ASSERT_EQ(uci_unload(ctx, p), UCI_OK);
	EXPECT_TRUE(uci_list_empty(&ctx->root));
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
}

TEST_F(UciDir, UnloadWhileIterating)
{
	for (const char *n : {"a", "b", "c"}) {
		write_config(n, "config t s\n option o v\n");
		ASSERT_EQ(uci_load(ctx, n, nullptr), UCI_OK);
	}
	uci_element *e, *tmp;
	int n = 0;
	uci_foreach_element_safe(&ctx->root, tmp, e)
	{
		EXPECT_EQ(uci_unload(ctx, uci_to_package(e)), UCI_OK);
		n++;
	}
	EXPECT_EQ(n, 3);
	EXPECT_TRUE(uci_list_empty(&ctx->root));
}

TEST_F(UciDir, Conf2dirIsSearchedFirst)
{
	std::string run = root + "/run";
	ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
	write_config("net", "config t fromconf\n");
	write_config("only", "config t fromconf\n");
	write("run/net", "config t fromrun\n");
	ASSERT_EQ(uci_set_conf2dir(ctx, run.c_str()), UCI_OK);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
	EXPECT_EQ(dump(p), "fromrun=t\n");
	EXPECT_EQ(std::string(p->path), run + "/net");
	ASSERT_EQ(uci_load(ctx, "only", &p), UCI_OK);
	EXPECT_EQ(dump(p), "fromconf=t\n");

	ASSERT_EQ(uci_set_conf2dir(ctx, ""), UCI_OK);
	EXPECT_EQ(ctx->conf2dir, nullptr);
	ASSERT_EQ(uci_unload(ctx, uci_lookup_package(ctx, "net")), UCI_OK);
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
	EXPECT_EQ(dump(p), "fromconf=t\n");
}

TEST_F(UciDir, DeltasApplyToNamedLoadsOnly)
{
	std::string save = root + "/save", extra = root + "/extra";
	ASSERT_EQ(mkdir(save.c_str(), 0700), 0);
	ASSERT_EQ(mkdir(extra.c_str(), 0700), 0);
	ASSERT_EQ(uci_set_savedir(ctx, save.c_str()), UCI_OK);
	EXPECT_EQ(std::string(ctx->savedir), save);
	ASSERT_EQ(uci_add_delta_path(ctx, extra.c_str()), UCI_OK);
	EXPECT_EQ(uci_add_delta_path(ctx, extra.c_str()), UCI_ERR_DUPLICATE);

	write_config("net", "config iface wan\n option proto dhcp\n option gone x\n list dns a\n"
	                    " list dns b\n list dns a\nconfig iface lan\nconfig iface old\n"
	                    "config dev d\n option n 1\n");
	// the extra path is applied before the save directory, whose changes are the newest
	write("extra/net", "net.wan.proto='static'\n");
	write("save/net", "net.wan.proto='pppoe'\n"
	                  "net.wan.note='it''s \"q\"'\n"
	                  "-net.wan.gone\n"
	                  "~net.wan.dns=a\n"
	                  "|net.wan.dns='c d'\n"
	                  "+net.cfg123456=dev\n"
	                  "net.cfg123456.n=2\n"
	                  "net.fresh=iface\n"
	                  "-net.old\n"
	                  "@net.lan=home\n"
	                  "@net.d.n=m\n"
	                  "^net.d=0\n"
	                  "net.d=device\n"
	                  "other.wan.proto=x\n"
	                  "garbage\n"
	                  "net.nosuch.opt=x\n"
	                  "net.wan.empty=\n");
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "net", &p), UCI_OK);
	EXPECT_TRUE(p->has_delta);
	EXPECT_EQ(dump(p), "d=device\nd.m=1\n"
	                   "wan=iface\nwan.proto=pppoe\nwan.dns=[b,c d]\nwan.note=its \"q\"\n"
	                   "home=iface\n~cfg123456=dev\ncfg123456.n=2\nfresh=iface\n");

	// by path: the file as it is
	ASSERT_EQ(uci_unload(ctx, p), UCI_OK);
	ASSERT_EQ(uci_load(ctx, (confdir + "/net").c_str(), &p), UCI_OK);
	EXPECT_FALSE(p->has_delta);
	EXPECT_EQ(uci_lookup_option_string(ctx, uci_lookup_section(ctx, p, "wan"), "proto"),
	          std::string("dhcp"));
}

TEST(UciErrors, Texts)
{
	const char *texts[] = {"Success",         "Out of memory", "Invalid argument",
	                       "Entry not found", "I/O error",     "Parse error",
	                       "Duplicate entry", "Unknown error", "Unknown error"};
	uci_context *ctx = uci_alloc_context();
	for (int err = UCI_OK; err <= UCI_ERR_LAST; err++) {
		ctx->err = err;
		EXPECT_EQ(error_text(ctx), texts[err]);
		EXPECT_EQ(error_text(ctx, "pfx"), std::string("pfx: ") + texts[err]);
	}
	ctx->err = -1;
	EXPECT_EQ(error_text(ctx), "Unknown error");

	ctx->err = UCI_ERR_NOTFOUND;
	testing::internal::CaptureStderr();
	uci_perror(ctx, "uci");
	uci_perror(ctx, nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "uci: Entry not found\nEntry not found\n");
	EXPECT_EQ(error_text(nullptr, "x"), "x: Invalid argument");
	uci_free_context(ctx);
}

// After a parse error the detail belongs to that error only.
TEST_F(UciDir, ParseDetailDoesNotLeak)
{
	write_config("bad", "config t s\nnope\n");
	ASSERT_EQ(uci_load(ctx, "bad", nullptr), UCI_ERR_PARSE);
	EXPECT_EQ(error_text(ctx), "Parse error (invalid command) at line 2, byte 0");
	ASSERT_EQ(uci_load(ctx, "missing", nullptr), UCI_ERR_NOTFOUND);
	EXPECT_EQ(error_text(ctx), "Entry not found");
}

} // namespace
