#pragma once
// What the library uses of the utility library: archives, variable-length integers, schema
// numbers, strings and byte vectors, text output, exceptions, Guid, timing, thread names and
// the trace stream.

#include "zoUtils/archive.h"
#include "zoUtils/exception.h"
#include "zoUtils/exception_base.h"
#include "zoUtils/export.h"
#include "zoUtils/guid.h"
#include "zoUtils/hp_time.h"
#include "zoUtils/hp_timer.h"
#include "zoUtils/indenter.h"
#include "zoUtils/input_archive.h"
#include "zoUtils/item_serialiser.h"
#include "zoUtils/norv_system_exception.h"
#include "zoUtils/output_stream.h"
#include "zoUtils/schema.h"
#include "zoUtils/string_stream.h"
#include "zoUtils/thread_annotations.h"
#include "zoUtils/thread_name.h"
#include "zoUtils/tracer.h"
#include "zoUtils/variable_length.h"
#include "zoUtils/vector_of_byte.h"
#include "zoUtils/vector_output_stream.h"
#include "zoUtils/xostream.h"
#include "zoUtils/xstring.h"
#include "zoUtils/xvector.h"
