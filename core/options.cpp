#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <getopt.h>

#include "core/log.h"
#include "core/lv_main_impl.h"

struct dt_options g_dt_opt = {3.0, 1};

void print_usage(const char *prog)
{
	printf("%s [-bhp]\n", prog);
	puts("\t-h \t\tdisplay this help and exit");
	printf("\nVer: %s.%s Build: %s\n", "2", "0", "20200709.123511");
}

int lv_parse_options(int argc, char **argv)
{
	optind = 0; /* full rescan, also when called more than once */
	int c;
	while ((c = getopt(argc, argv, "b:hl:p:")) != -1) {
		switch (c) {
		case 'b': {
			double b = strtod(optarg, nullptr);
			if (b < 0.0) {
				LV_ERR("The option 'b' need a positive argument");
				return 1;
			}
			g_dt_opt.b_value = b;
			break;
		}
		case 'p': {
			/* an unsigned number in C notation, taken as a 32-bit int */
			auto p = static_cast<int>(
			        static_cast<uint32_t>(strtoul(optarg, nullptr, 0)));
			if (p <= 0) {
				LV_ERR("The option 'p' need a positive argument");
				return 1;
			}
			g_dt_opt.p_value = p;
			break;
		}
		case 'l':
			lv_log_set_level(lv_log_level_from_word(optarg));
			break;
		case 'h':
			print_usage(argv[0]);
			return 0;
		default:
			print_usage(argv[0]);
			return 1;
		}
	}
	return -1;
}
