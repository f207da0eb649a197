// noexports_mod.cpp -- a loadable library that is no module library: it
// exports neither a module list nor names.
extern "C" int
zlv_testmod_noexports_answer(void)
{
    return 42;
}
