// held-win32.h: what the run holds, remembered and let go of by any end
// of the process (held-win32.cpp).

#pragma once

#include <string>

#include "win32/win32.h"

// The run's open files, remembered with their identity so that the end of
// the process can close them and a rename or delete can tell a file the
// run holds open.
void held_remember(HANDLE h, const std::string& name);
void held_forget(HANDLE h);
// False when no open file of the run was opened under the last part of
// path's name.
bool held_may_be_open(const std::string& path);
bool held_is_open(const WinId& id);
void held_close_all();

// The unfinished copy of a move: held open and deleted through its handle
// by any end of the process, until it is forgotten.
void held_remember_unfinished(HANDLE h, const std::wstring& path);
void held_forget_unfinished();
void held_remove_unfinished();
// The source of a move, held open until it is deleted so that nobody can
// write, rename or delete it meanwhile; closed by any end of the process.
void held_remember_source(HANDLE h);
void held_forget_source();
