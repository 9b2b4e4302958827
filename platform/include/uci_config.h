/* Build-time settings of the configuration store library. */
#ifndef UCI_CONFIG_H_
#define UCI_CONFIG_H_

/* Directories a context starts with; uci_set_confdir() and friends change them at run time. */
#ifndef UCI_CONFDIR
#define UCI_CONFDIR "/etc/config"
#endif
#ifndef UCI_SAVEDIR
#define UCI_SAVEDIR "/tmp/.uci"
#endif
#ifndef UCI_CONF2DIR
#define UCI_CONF2DIR "/var/run/uci"
#endif

#endif
