// Runs the uci client as a real program on a scratch config directory.
#pragma once

#include "uci_fixture.h"

#include <sys/wait.h>

#include <iterator>

struct CliRun {
	int status;
	std::string out, err;
};

class UciCliDir : public UciDir
{
      protected:
	static std::string slurp(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
	}

	// argv after "-c confdir" (and "-t savedir" when set); runs through the
	// shell for quoting and redirection; input, if any, is the standard input
	CliRun uci(const std::string &args, const char *input = nullptr)
	{
		std::string cmd = std::string("'") + UCI_CLI + "' -c '" + confdir + "' ";
		if (!savedir.empty())
			cmd += "-t '" + savedir + "' ";
		cmd += args + " >'" + root + "/out' 2>'" + root + "/err'";
		if (input) {
			write("in", input);
			cmd += " <'" + root + "/in'";
		} else {
			cmd += " </dev/null";
		}
		int st = std::system(cmd.c_str());
		return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(root + "/out"),
		        slurp(root + "/err")};
	}

	std::string savedir;
};
