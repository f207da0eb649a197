// mail_pop3_parse_fuzz.cpp -- arbitrary bytes through the POP3 command
// parser, fed as the front end feeds it (see mail_parse_fuzz.h).
#include "mail_parse_fuzz.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_mail_parser(data, size, zlv_mail_pop3_parse_command, 3);
}
