// What the program says about its group: a computer's address as the
// console lines show it, and one line for each change of the group (a
// computer joined, left or was lost; a joiner was refused).
#pragma once

#include <string>

class SbInetAddr;
class SoDistributionGroup;

// "a.b.c.d:port", or "???:port" when the address cannot be shown.
std::string addressText(const SbInetAddr &address);

// A computer of the group as the lines name it: addressText, or for one
// that could not listen (port 0) its machine's address and that nobody
// can join through it.
std::string computerText(const SbInetAddr &address);

// text, ended with a full stop unless it ends with punctuation already.
std::string sentence(const std::string &text);

// Prints one line on standard error for each change of the group since
// the last call (a computer joined, left or was lost; a joiner refused).
void reportGroupChanges(SoDistributionGroup *group);
