#pragma once
// Whether the user has replies read aloud (set by the web UI through `set_replies_read_aloud`;
// false when the program starts). The execution start reads it when it composes a prompt.
namespace app_lib::lib {

bool replies_read_aloud();
void set_replies_read_aloud(bool read_aloud);

}  // namespace app_lib::lib
