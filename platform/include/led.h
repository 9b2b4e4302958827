/* Status LEDs of the node. */
#ifndef __LED_H
#define __LED_H

#ifdef __cplusplus
extern "C" {
#endif

struct ubus_context;

/* Hands the library the bus connection its requests go through. Returns 0.
 * (Our layer also takes NULL, as "no connection"; the daemon never passes it.) */
int led_set_ubus(struct ubus_context *ctx);

/* Asks for a pattern on one LED: led 0 is the mesh (binding) LED, 1 the
 * connectivity LED; state selects the pattern (-1 hands the LED back to the
 * system); delay_on/delay_off are blink times in ms (0: steady).
 *
 * Each request becomes an asynchronous call of method "send_delay" on the bus
 * object "led" with the int32 fields "led", "state", "delay_on" and
 * "delay_off". Returns 0 when the call went out, -1 when there is no bus
 * connection or no object "led" (the request is dropped). Never waits for the
 * LED driver. */
int led_send_delay(int led, int state, int delay_on, int delay_off);

#ifdef __cplusplus
}
#endif

#endif
