// command.h: the run-command service and the listing it writes.
//
// The program's one command is "dir /b /o:d <directory> > <listing>": the
// bare names of the directory's entries, oldest last-write time first, into
// the listing file. There is no command interpreter with that command here,
// so the service carries it out by the program's own means; the text is
// never handed to a shell.

#pragma once

#include <string>
#include <string_view>

// Runs the text: "Illegal function call" when it is longer than 124
// characters or is not the listing command.
void command_run(std::string_view text);

// The listing's line for one name: the name, in double quotes when the
// item reader would not give the bare name back exactly, then CR LF. Empty
// when no form of line gives the name back (it holds a double quote that
// cannot stand unquoted, an LF or a 1Ah byte): such a name is left out.
std::string command_listing_line(const std::string& name);

// Writes the listing of directory into the file listing.
void command_write_listing(const std::string& directory, const std::string& listing);
