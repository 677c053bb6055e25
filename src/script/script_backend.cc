/*
 * Defines the interface's destructor out of line, in one place.
 */
#include "script/script_backend.h"

IScriptBackend::~IScriptBackend() = default;
