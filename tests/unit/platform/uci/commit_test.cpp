// Saving and committing: the delta file, the atomic replacement of the config
// file, and writers in separate processes.
#include "uci_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <vector>

namespace
{

class UciCommit : public UciDir
{
      protected:
	void SetUp() override
	{
		UciDir::SetUp();
		savedir = root + "/save";
		ASSERT_EQ(uci_set_savedir(ctx, savedir.c_str()), UCI_OK);
	}

	std::string slurp(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
	}

	// Sets pkg.sec.opt=value in ctx and saves it.
	int set(uci_context *c, const std::string &path)
	{
		std::vector<char> buf(path.begin(), path.end());
		buf.push_back('\0');
		uci_ptr ptr{};
		int rc = uci_lookup_ptr(c, &ptr, buf.data(), true);
		if (!rc)
			rc = uci_set(c, &ptr);
		if (!rc)
			rc = uci_save(c, ptr.p);
		return rc;
	}

	uci_context *fresh()
	{
		uci_context *c = uci_alloc_context();
		uci_set_confdir(c, confdir.c_str());
		uci_set_conf2dir(c, nullptr);
		uci_set_savedir(c, savedir.c_str());
		return c;
	}

	std::vector<std::string> entries(const std::string &dir)
	{
		std::vector<std::string> names;
		DIR *d = opendir(dir.c_str());
		while (dirent *de = d ? readdir(d) : nullptr)
			if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, ".."))
				names.push_back(de->d_name);
		if (d)
			closedir(d);
		return names;
	}

	std::string savedir;
};

ino_t inode(const std::string &path)
{
	struct stat st {
	};
	stat(path.c_str(), &st);
	return st.st_ino;
}

// The file is replaced by a new one with the old mode; nothing else is left
// in the directory; the package pointer is a new package.
TEST_F(UciCommit, ReplacesTheFileAtomically)
{
	write_config("p", "# a comment\nconfig t a\n option x 1\n");
	ASSERT_EQ(chmod((confdir + "/p").c_str(), 0640), 0);
	ino_t before = inode(confdir + "/p");
	ASSERT_EQ(set(ctx, "p.a.x=2"), UCI_OK);
	EXPECT_EQ(slurp(savedir + "/p"), "p.a.x='2'\n");
	struct stat st {
	};
	ASSERT_EQ(stat((savedir + "/p").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u) << "the delta file takes the config's mode";

	uci_package *p = uci_lookup_package(ctx, "p");
	uci_package *old = p;
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	EXPECT_NE(p, old);
	EXPECT_EQ(uci_lookup_package(ctx, "p"), p);
	EXPECT_EQ(dump(p), "a=t\na.x=2\n");
	EXPECT_EQ(slurp(confdir + "/p"), "\nconfig t 'a'\n\toption x '2'\n\n");
	EXPECT_NE(inode(confdir + "/p"), before);
	ASSERT_EQ(stat((confdir + "/p").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(entries(confdir), std::vector<std::string>{"p"});
	EXPECT_EQ(slurp(savedir + "/p"), "");

	// nothing to merge: the file is not written again
	before = inode(confdir + "/p");
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	EXPECT_EQ(inode(confdir + "/p"), before);
}

// A package read from the override directory is written back there.
TEST_F(UciCommit, WritesBackToTheOverrideDirectory)
{
	write_config("p", "config t a\n");
	std::string over = root + "/over";
	ASSERT_EQ(mkdir(over.c_str(), 0700), 0);
	write("over/p", "config t b\n");
	ASSERT_EQ(uci_set_conf2dir(ctx, over.c_str()), UCI_OK);
	ASSERT_EQ(set(ctx, "p.b.x=1"), UCI_OK);
	uci_package *p = uci_lookup_package(ctx, "p");
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	EXPECT_EQ(slurp(over + "/p"), "\nconfig t 'b'\n\toption x '1'\n\n");
	EXPECT_EQ(slurp(confdir + "/p"), "config t a\n");
}

// A config file that is a link is replaced where it really is.
TEST_F(UciCommit, ReplacesALinkedFileAtItsTarget)
{
	std::string real = write("real_p", "config t a\n");
	ASSERT_EQ(symlink(real.c_str(), (confdir + "/p").c_str()), 0);
	ASSERT_EQ(set(ctx, "p.a.x=1"), UCI_OK);
	uci_package *p = uci_lookup_package(ctx, "p");
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	struct stat st {
	};
	ASSERT_EQ(lstat((confdir + "/p").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(slurp(real), "\nconfig t 'a'\n\toption x '1'\n\n");
}

// A commit that cannot write the new file fails and loses no change: the old
// file and the delta file stay as they were, and no temporary file is left.
TEST_F(UciCommit, FailedWriteKeepsTheChanges)
{
	write_config("p", "config t a\n");
	ASSERT_EQ(set(ctx, "p.a.x=" + std::string(4096, 'v')), UCI_OK);
	std::string delta = slurp(savedir + "/p");
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// writes past 1 KiB fail with EFBIG instead of a signal
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit lim = {1024, 1024};
		setrlimit(RLIMIT_FSIZE, &lim);
		uci_context *c = fresh();
		uci_package *p = nullptr;
		int rc = uci_load(c, "p", &p);
		if (!rc)
			rc = uci_commit(c, &p, false);
		_exit(rc);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), UCI_ERR_IO);
	EXPECT_EQ(slurp(confdir + "/p"), "config t a\n");
	EXPECT_EQ(slurp(savedir + "/p"), delta);
	EXPECT_EQ(entries(confdir), std::vector<std::string>{"p"});
}

// Lines of other delta directories are merged but stay where they are; lines
// that no longer apply are dropped with the rest of the save directory's.
TEST_F(UciCommit, MergesTheDeltaPath)
{
	write_config("p", "config t a\n");
	std::string extra = root + "/extra";
	ASSERT_EQ(mkdir(extra.c_str(), 0700), 0);
	ASSERT_EQ(mkdir(savedir.c_str(), 0700), 0);
	write("extra/p", "p.a.from='extra'\n");
	write("save/p", "p.a.x='1'\np.nosuch.y='2'\n+p.cfg09abcd='bad type'\n");
	ASSERT_EQ(uci_add_delta_path(ctx, extra.c_str()), UCI_OK);
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "p", &p), UCI_OK);
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	EXPECT_EQ(slurp(confdir + "/p"),
	          "\nconfig t 'a'\n\toption from 'extra'\n\toption x '1'\n\n");
	EXPECT_EQ(slurp(extra + "/p"), "p.a.from='extra'\n");
	EXPECT_EQ(slurp(savedir + "/p"), "");
}

// Two processes that each set and commit, over and over, lose none of the
// values: every commit merges under locks that also hold back a save while
// the delta file is being merged and emptied.
TEST_F(UciCommit, ConcurrentCommitsLoseNothing)
{
	write_config("p", "config t a\n");
	const int rounds = 60;
	std::vector<pid_t> kids;
	for (int k = 0; k < 2; k++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			int rc = 0;
			for (int i = 0; i < rounds && !rc; i++) {
				uci_context *c = fresh();
				std::string opt =
				        "p.a.k" + std::to_string(k) + "_" + std::to_string(i);
				rc = set(c, opt + "=v");
				uci_package *p = uci_lookup_package(c, "p");
				if (!rc)
					rc = uci_commit(c, &p, false);
				uci_free_context(c);
			}
			_exit(rc);
		}
		kids.push_back(pid);
	}
	for (pid_t pid : kids) {
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	uci_context *c = fresh();
	uci_set_savedir(c, (root + "/empty").c_str());
	uci_package *p = nullptr;
	ASSERT_EQ(uci_load(c, "p", &p), UCI_OK);
	uci_section *s = uci_lookup_section(c, p, "a");
	ASSERT_NE(s, nullptr);
	std::string missing;
	for (int k = 0; k < 2; k++)
		for (int i = 0; i < rounds; i++) {
			std::string opt = "k" + std::to_string(k) + "_" + std::to_string(i);
			if (!uci_lookup_option_string(c, s, opt.c_str()))
				missing += opt + " ";
		}
	EXPECT_EQ(missing, "");
	uci_free_context(c);
	EXPECT_EQ(slurp(savedir + "/p"), "");
}

// Import writes new packages through the same replacement; a merge records.
TEST_F(UciCommit, ImportAndExport)
{
	write_config("p", "config t old\n");
	FILE *in = fmemopen(const_cast<char *>("package p\nconfig t a\n option x 'y z'\n"
	                                       "package q\nconfig u\n"),
	                    58, "r");
	ASSERT_NE(in, nullptr);
	uci_package *last = nullptr;
	ASSERT_EQ(uci_import(ctx, in, nullptr, &last, false), UCI_OK);
	fclose(in);
	ASSERT_NE(last, nullptr);
	EXPECT_STREQ(last->e.name, "q");
	uci_package *p = uci_lookup_package(ctx, "p");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(uci_commit(ctx, &p, true), UCI_OK);
	EXPECT_EQ(slurp(confdir + "/p"), "\nconfig t 'a'\n\toption x 'y z'\n\n");

	char *text = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&text, &len);
	ASSERT_EQ(uci_export(ctx, out, nullptr, true), UCI_OK);
	fclose(out);
	EXPECT_EQ(std::string(text, len), "package p\n\nconfig t 'a'\n\toption x 'y z'\n\n"
	                                  "package q\n\nconfig u\n\n");
	std::free(text);

	in = fmemopen(const_cast<char *>("config t b\n"), 11, "r");
	EXPECT_EQ(uci_import(ctx, in, "p", nullptr, false), UCI_ERR_DUPLICATE);
	fclose(in);
}

} // namespace
