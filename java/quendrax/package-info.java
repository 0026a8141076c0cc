/**
 * The event-style API of Quendrax: {@link quendrax.CardReader} opens the
 * reader and hands each swiped {@link quendrax.Card} to a
 * {@link quendrax.CardListener} on the thread {@code quendrax-cards};
 * {@link quendrax.CardReader#diagnose CardReader.diagnose} and
 * {@link quendrax.ReaderNotFoundException} say why a reader is not found.
 * It drives the natives of the class {@code Quendrax} in quendrax.jar,
 * which must be on the class path.
 */
package quendrax;
