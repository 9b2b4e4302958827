// Shared by the configuration store tests: a scratch directory with config
// files and a context reading from it.
#pragma once

#include <uci.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

class UciDir : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/uci_test.XXXXXX";
		// mkdtemp replaces the XXXXXX inside the string itself, so it needs a writable buffer, and
		// root may be set only after the call.
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		root = tmpl;
		confdir = root + "/config";
		ASSERT_EQ(mkdir(confdir.c_str(), 0700), 0);
		ctx = uci_alloc_context();
		ASSERT_NE(ctx, nullptr);
		ASSERT_EQ(uci_set_confdir(ctx, confdir.c_str()), UCI_OK);
		ASSERT_EQ(uci_set_conf2dir(ctx, nullptr), UCI_OK);
	}

	void TearDown() override
	{
		uci_free_context(ctx);
		// The single quotes keep a TMPDIR with spaces in it one shell word.
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}

	std::string write(const std::string &rel, const std::string &text)
	{
		// rel counts from root, not from confdir, and its directory must exist already. The stream
		// is a temporary that closes at the end of its statement, so the text is in the file
		// before the path is returned.
		std::string path = root + "/" + rel;
		std::ofstream(path, std::ios::binary) << text;
		return path;
	}

	void write_config(const std::string &name, const std::string &text)
	{
		write("config/" + name, text);
	}

	std::string root, confdir;
	uci_context *ctx = nullptr;
};

// One line per section and option in file order: "name=type" ("~name=type" for
// an anonymous section), "name.opt=value" or "name.opt=[a,b]" for a list.
inline std::string dump(uci_package *p)
{
	std::ostringstream out;
	uci_element *se, *oe, *ie;
	uci_foreach_element(&p->sections, se)
	{
		uci_section *s = uci_to_section(se);
		out << (s->anonymous ? "~" : "") << se->name << "=" << s->type << "\n";
		uci_foreach_element(&s->options, oe)
		{
			uci_option *o = uci_to_option(oe);
			out << se->name << "." << oe->name << "=";
			// The value is a union, so the type decides which member may be read; whatever is not
			// a string is walked as a list.
			if (o->type == UCI_TYPE_STRING) {
				out << o->v.string;
			} else {
				const char *sep = "";
				out << "[";
				uci_foreach_element(&o->v.list, ie)
				{
					out << sep << ie->name;
					sep = ",";
				}
				out << "]";
			}
			out << "\n";
		}
	}
	return out.str();
}

inline std::string error_text(uci_context *ctx, const char *prefix = nullptr)
{
	char *s = nullptr;
	uci_get_errorstr(ctx, &s, prefix);
	// The text is copied before the buffer that the library allocated is freed.
	std::string r = s ? s : "(null)";
	std::free(s);
	return r;
}
