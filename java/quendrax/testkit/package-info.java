/**
 * The test kit: {@link quendrax.testkit.EmulatedReader} drives the emulated
 * card reader that {@code run-with-reader} starts around an application's
 * test run (swipes, unplugging, silence, the commands it received).
 */
package quendrax.testkit;
