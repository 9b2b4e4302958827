/*
 * Hands the arguments to lv_main and returns its exit status.
 */
#include "core/lv_main.h"

int main(int argc, char **argv)
{
	return lv_main(argc, argv);
}
