// The sysop's jump to DOS (Alt-J): the whole sequence behind the key, from
// "SysOp has left the building..." through the shell with the door swapped
// out to "Thnx for waiting.".
#pragma once

namespace sysop {

void jumpToDos();

}  // namespace sysop
