// The Duktape amalgamation (copied into the build tree beside its changed
// configuration header), and one question about the running code that only
// Duktape's internals can answer. Its number parser calls
// fennor_duk_decimal_value (platform/duktape/CMakeLists.txt).
#include "platform/duktape/dukdecimal.h"

#include "duktape.c.inc"

// Whether the ECMAScript code that called the running native function is
// fetching a property in order to call it ("obj.name(...)": the GETPROPC
// instruction). The activation's pc was written back when the call was
// made and points past that instruction.
int fennor_duk_caller_calls_property(duk_context *ctx) {
	duk_hthread *thr = (duk_hthread *) ctx;
	duk_activation *act = thr->callstack_curr;
	if (act == NULL || act->parent == NULL) {
		return 0;
	}
	act = act->parent;
	if (act->func == NULL || !DUK_HOBJECT_IS_COMPFUNC(act->func) || act->curr_pc == NULL) {
		return 0;
	}
	duk_instr_t *code = DUK_HCOMPFUNC_GET_CODE_BASE(thr->heap, (duk_hcompfunc *) act->func);
	if (act->curr_pc <= code) {
		return 0;
	}
	duk_small_uint_t op = DUK_DEC_OP(act->curr_pc[-1]);
	return op >= DUK_OP_GETPROPC_RR && op <= DUK_OP_GETPROPC_CC;
}
