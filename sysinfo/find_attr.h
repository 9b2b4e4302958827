#pragma once

#include "core/export.h"

struct blob_attr;

/* Walks a path of member names, ended by a null, through nested blobmsg
 * tables starting at attr (a table or a buffer's root). Returns the attribute
 * at the end of the path when its blobmsg type is type and its payload is
 * valid for that type, else null. A missing step logs "%dth attr(%s) not
 * found"; a wrong or malformed final attribute logs nothing. */
LV_EXPORT struct blob_attr *util_find_attr(struct blob_attr *attr, int type, ...)
        __attribute__((sentinel));
