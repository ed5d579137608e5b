// Small coroutine tools over Asio that every network and task module uses,
// so that deadlines and cancellation behave the same everywhere.
//
// What it is for: bounding a coroutine step by a deadline (with_deadline),
// running a coroutine on another executor while passing the caller's
// cancellation on to it there (await_on), and running several coroutines at
// once until every one has ended (run_all). Nothing here knows sockets,
// messages or the program's state.
//
// Thread safety: the functions are templates without state of their own.
// A cancellation is always emitted on the executor the cancelled coroutine
// runs on, never on the thread that asked for it, so the two cannot race.
//
// Ownership and lifetimes: each coroutine passed in is owned by the call and
// has ended before the call resumes its caller (run_all and await_on wait
// for it also after a cancellation); nothing started here outlives its
// caller.
//
// Errors: with_deadline gives Error::timeout("deadline") when time ran out
// and otherwise the step's own result. run_all leaves the result of a
// coroutine that ended with an exception empty. await_on passes the
// coroutine's exception on to the caller.
#pragma once

// await_on(executor, op)
#include "core/async/await_on.h"
// with_deadline(op, limit)
#include "core/async/deadline.h"
// run_all(executor, ops)
#include "core/async/run_all.h"
