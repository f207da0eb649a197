// undef_mod.cpp -- a library that needs a symbol nobody defines: loading it
// must fail at once rather than when the symbol is first used.
extern "C" int zlv_testmod_nowhere_defined(void);

extern "C" int
zlv_testmod_undef_answer(void)
{
    return zlv_testmod_nowhere_defined();
}
