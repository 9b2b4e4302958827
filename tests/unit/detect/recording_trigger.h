/*
 * Lets a test see which trigger operations the code under test calls, and in what order. The slots
 * below append "name.operation" to a journal through rec_log, and as_rec finds the recording
 * object from its embedded head. Triggers given the same journal produce one common sequence, so
 * order across triggers can be checked too.
 */
#pragma once

#include <string>
#include <vector>

#include "core/container_of.h"
#include "detect/detector.h"

/* A trigger that records every call it receives into a shared journal. */
struct recording_trigger {
	struct trigger head;
	std::vector<std::string> *journal;
	const char *name;
};

inline recording_trigger *as_rec(struct trigger *t)
{
	/* Valid only for a trigger that is the head of a recording_trigger; with another one the
	   computed address is meaningless. */
	return LV_CONTAINER_OF(t, recording_trigger, head);
}

inline void rec_log(struct trigger *t, const char *what)
{
	recording_trigger *r = as_rec(t);
	r->journal->push_back(std::string(r->name) + "." + what);
}

inline constexpr struct trigger k_recording_slots = {
        .list = {},
        .detector = nullptr,
        .start =
                [](struct trigger *t, trigger_handler h) {
	                /* Stored before logging, so a test can call the handler itself to simulate an
	                   activation. */
	                t->handler = h;
	                rec_log(t, "start");
	                return 0;
                },
        .stop =
                [](struct trigger *t) {
	                rec_log(t, "stop");
	                return 0;
                },
        .free = [](struct trigger *t) { rec_log(t, "free"); },
        .rearm = nullptr,
        .succeeded = [](struct trigger *t) { rec_log(t, "succeeded"); },
        .failed = [](struct trigger *t) { rec_log(t, "failed"); },
        .go_slow = [](struct trigger *t) { rec_log(t, "go_slow"); },
        .go_fast = [](struct trigger *t) { rec_log(t, "go_fast"); },
        .flags = 0,
        .handler = nullptr,
};

inline void recording_trigger_init(recording_trigger *r, std::vector<std::string> *journal,
                                   const char *name)
{
	trigger_init(&r->head, k_recording_slots, 0);
	r->journal = journal;
	r->name = name;
}
