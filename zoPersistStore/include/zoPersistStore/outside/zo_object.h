#pragma once
// What the library uses of the object runtime: interface pointers and the IObject/IPersistable
// tables, object spaces with their locks, collector and evictor, dependency-graph nodes,
// reflection, type descriptions and TypeOps, operation callbacks, the object mixins and the
// stored schemas of declared classes.

#include "zoObject/cspace.h"
#include "zoObject/cspace_lock.h"
#include "zoObject/dg_node.h"
#include "zoObject/iobject.h"
#include "zoObject/mutation.h"
#include "zoObject/obj_sys_state.h"
#include "zoObject/object_mixin.h"
#include "zoObject/operation_callbacks.h"
#include "zoObject/print_instance.h"
#include "zoObject/ptr.h"
#include "zoObject/record_schema.h"
#include "zoObject/reflected_class.h"
#include "zoObject/reflection_byte_code.h"
#include "zoObject/type_ops.h"
