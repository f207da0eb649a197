// mail_smtp_parse_fuzz.cpp -- arbitrary bytes through the SMTP command
// parser, fed as the front end feeds it (see mail_parse_fuzz.h).
#include "mail_parse_fuzz.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_mail_parser(data, size, zlv_mail_smtp_parse_command, 11);
}
