#pragma once

#include <string>
#include <vector>

#include "detect/detector.h"

/* A trigger that records every call it receives into a shared journal, and a
 * detector whose check result the test chooses. */
struct recording_trigger {
	struct trigger head;
	std::vector<std::string> *journal;
	const char *name;
};

inline recording_trigger *as_rec(struct trigger *t)
{
	return reinterpret_cast<recording_trigger *>(t);
}

inline void rec_log(struct trigger *t, const char *what)
{
	recording_trigger *r = as_rec(t);
	r->journal->push_back(std::string(r->name) + "." + what);
}

inline void recording_trigger_init(recording_trigger *r, std::vector<std::string> *journal,
                                   const char *name)
{
	INIT_LIST_HEAD(&r->head.list);
	r->head.detector = nullptr;
	r->head.start = [](struct trigger *t, trigger_handler h) {
		t->handler = h;
		rec_log(t, "start");
		return 0;
	};
	r->head.stop = [](struct trigger *t) {
		rec_log(t, "stop");
		return 0;
	};
	r->head.free = [](struct trigger *t) { rec_log(t, "free"); };
	r->head.rearm = nullptr;
	r->head.succeeded = [](struct trigger *t) { rec_log(t, "succeeded"); };
	r->head.failed = [](struct trigger *t) { rec_log(t, "failed"); };
	r->head.go_slow = [](struct trigger *t) { rec_log(t, "go_slow"); };
	r->head.go_fast = [](struct trigger *t) { rec_log(t, "go_fast"); };
	r->head.flags = 0;
	r->head.handler = nullptr;
	r->journal = journal;
	r->name = name;
}
