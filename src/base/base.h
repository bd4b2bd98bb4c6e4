// base: the vocabulary every other module speaks.
//
//   error.h        Error, Result<T>, Status, wrapping and sentinel errors
//   format.h       Sprintf/Errorf with the message catalogue's %-verbs
//   context.h      cancellation and deadlines for blocking work
//   clock.h        injectable clock, local "15:04:05" time text
//   concurrency.h  TaskGroup, BoundedQueue, Ticker, SingleFlight
//   event_sink.h   EventSink, how modules notify the page
//   text.h         UTF-8 code points, Unicode trimming, ASCII case, UTF-8 paths
//   casefold.h     Unicode case folding (paths, log search) in any script
//   json_nesting.h how deeply a JSON text nests, without parsing it
//
// base depends on the standard library and nlohmann/json only.
#pragma once

#include "base/casefold.h"
#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/format.h"
#include "base/json_nesting.h"
#include "base/text.h"
