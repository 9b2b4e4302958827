// A program with an event loop for the process-harness test. Modes:
//   loop         says "ready" from inside its loop, ends on SIGTERM
//   ignore-term  the same, but ignores SIGTERM
//   slow-start   initialises the loop, then takes 30 s before it runs it (a
//                SIGTERM in that time is caught and then forgotten by the loop);
//                says "initialised" before it waits
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
#include <libubox/uloop.h>
}

namespace
{

void say_ready(uloop_timeout *) noexcept
{
	std::printf("ready\n");
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s loop|ignore-term|slow-start\n", argv[0]);
		return 2;
	}
	const bool ignore = std::strcmp(argv[1], "ignore-term") == 0;
	if (ignore)
		std::signal(SIGTERM, SIG_IGN);
	uloop_init();
	if (std::strcmp(argv[1], "slow-start") == 0) {
		std::printf("initialised\n");
		std::fflush(stdout);
		timespec left = {30, 0};
		while (nanosleep(&left, &left) != 0) {
		}
	}
	uloop_timeout ready = {};
	ready.cb = say_ready;
	uloop_timeout_set(&ready, 0);
	uloop_run();
	uloop_done();
	return 0;
}
