#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

/* Captures what the code under test writes to stdout and stderr (the
 * daemon's console streams) while the object lives. */
class console_capture
{
      public:
	console_capture()
	    : out_(begin(stdout, STDOUT_FILENO, saved_out_)),
	      err_(begin(stderr, STDERR_FILENO, saved_err_))
	{
	}
	~console_capture()
	{
		finish();
	}
	console_capture(const console_capture &) = delete;
	console_capture &operator=(const console_capture &) = delete;

	/* Stops capturing; returns what stdout and stderr received. */
	void finish()
	{
		if (done_)
			return;
		done_ = true;
		out_text_ = end(stdout, STDOUT_FILENO, saved_out_, out_);
		err_text_ = end(stderr, STDERR_FILENO, saved_err_, err_);
	}
	const std::string &out()
	{
		finish();
		return out_text_;
	}
	const std::string &err()
	{
		finish();
		return err_text_;
	}

      private:
	static FILE *begin(FILE *stream, int fd, int &saved)
	{
		fflush(stream);
		FILE *tmp = tmpfile();
		saved = dup(fd);
		dup2(fileno(tmp), fd);
		return tmp;
	}
	static std::string end(FILE *stream, int fd, int saved, FILE *tmp)
	{
		fflush(stream);
		dup2(saved, fd);
		close(saved);
		std::string text;
		rewind(tmp);
		char buf[512];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
			text.append(buf, n);
		fclose(tmp);
		return text;
	}

	int saved_out_ = -1;
	int saved_err_ = -1;
	FILE *out_;
	FILE *err_;
	bool done_ = false;
	std::string out_text_;
	std::string err_text_;
};

struct captured {
	std::string out;
	std::string err;
};

/* Runs fn with the console streams captured. Assertions belong after it:
 * GoogleTest writes its failure reports to stdout too. */
template <typename F>
captured capture(F &&fn)
{
	console_capture cap;
	fn();
	cap.finish();
	return {cap.out(), cap.err()};
}
