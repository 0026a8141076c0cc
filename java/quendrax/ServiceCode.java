package quendrax;

/**
 * A card's service code: the three digits after the expiration date that
 * say where the card may be used, how a payment is authorized, and which
 * services it allows with what PIN (ISO/IEC 7813). A value: equal digits
 * are equal codes.
 *
 * <p>The first digit also says whether the card has a chip
 * ({@link #chipAvailable()}): a till should then ask for the chip, and take
 * the swipe only as a fallback.
 */
public final class ServiceCode {
    /** The first digit: where the card may be used. */
    public enum Interchange {
        /** 1 or 2: international interchange. */
        INTERNATIONAL,
        /** 5 or 6: national interchange only, except under bilateral agreement. */
        NATIONAL,
        /** 7: no interchange except under bilateral agreement (a private or closed-loop card). */
        PRIVATE,
        /** 9: a test card. */
        TEST,
        /** 0, 3, 4 or 8: reserved for future use. */
        RESERVED
    }

    /** The second digit: how a payment is authorized. */
    public enum Authorization {
        /** 0: normal. */
        NORMAL,
        /** 2: by the issuer, online. */
        BY_ISSUER_ONLINE,
        /** 4: by the issuer, online, unless a bilateral agreement applies. */
        BY_ISSUER_UNLESS_BILATERAL,
        /** 1, 3 or 5 to 9: reserved for future use. */
        RESERVED
    }

    /** The third digit: which services the card allows, and its PIN requirement. */
    public enum Services {
        /** 0: no restrictions, PIN required. */
        NO_RESTRICTIONS_PIN_REQUIRED,
        /** 1: no restrictions. */
        NO_RESTRICTIONS,
        /** 2: goods and services only (no cash). */
        GOODS_AND_SERVICES_ONLY,
        /** 3: ATM only, PIN required. */
        ATM_ONLY_PIN_REQUIRED,
        /** 4: cash only. */
        CASH_ONLY,
        /** 5: goods and services only (no cash), PIN required. */
        GOODS_AND_SERVICES_ONLY_PIN_REQUIRED,
        /** 6: no restrictions, PIN where feasible. */
        NO_RESTRICTIONS_PIN_IF_FEASIBLE,
        /** 7: goods and services only (no cash), PIN where feasible. */
        GOODS_AND_SERVICES_ONLY_PIN_IF_FEASIBLE,
        /** 8 or 9: reserved for future use. */
        RESERVED
    }

    private static final Interchange[] INTERCHANGE = {Interchange.RESERVED, Interchange.INTERNATIONAL,
        Interchange.INTERNATIONAL, Interchange.RESERVED, Interchange.RESERVED, Interchange.NATIONAL,
        Interchange.NATIONAL, Interchange.PRIVATE, Interchange.RESERVED, Interchange.TEST};
    private static final Authorization[] AUTHORIZATION = {Authorization.NORMAL, Authorization.RESERVED,
        Authorization.BY_ISSUER_ONLINE, Authorization.RESERVED, Authorization.BY_ISSUER_UNLESS_BILATERAL,
        Authorization.RESERVED, Authorization.RESERVED, Authorization.RESERVED, Authorization.RESERVED,
        Authorization.RESERVED};
    private static final Services[] SERVICES = {Services.NO_RESTRICTIONS_PIN_REQUIRED, Services.NO_RESTRICTIONS,
        Services.GOODS_AND_SERVICES_ONLY, Services.ATM_ONLY_PIN_REQUIRED, Services.CASH_ONLY,
        Services.GOODS_AND_SERVICES_ONLY_PIN_REQUIRED, Services.NO_RESTRICTIONS_PIN_IF_FEASIBLE,
        Services.GOODS_AND_SERVICES_ONLY_PIN_IF_FEASIBLE, Services.RESERVED, Services.RESERVED};

    private final int digits;

    private ServiceCode(int digits) {
        this.digits = digits;
    }

    /**
     * The service code of these three digits.
     *
     * @param digits 0 to 999, for example 201
     * @return the code
     * @throws IllegalArgumentException for a number outside 0 to 999
     */
    public static ServiceCode of(int digits) {
        if (digits < 0 || digits > 999) throw new IllegalArgumentException("a service code is 3 digits: " + digits);
        return new ServiceCode(digits);
    }

    /** The code of three ASCII digits at {@code from}, or null when they are not digits. */
    static ServiceCode of(byte[] b, int from) {
        int value = 0;
        for (int i = from; i < from + 3; i++) {
            if (b[i] < '0' || b[i] > '9') return null;
            value = value * 10 + (b[i] - '0');
        }
        return new ServiceCode(value);
    }

    /**
     * The three digits as one number.
     *
     * @return 0 to 999, for example 201
     */
    public int digits() {
        return digits;
    }

    /**
     * Whether the card has a chip (an integrated circuit) that the till
     * should use: the first digit is 2 or 6. A swipe of such a card is a
     * fallback, to be taken only when the chip cannot be read.
     *
     * @return true for a first digit of 2 or 6
     */
    public boolean chipAvailable() {
        int first = digits / 100;
        return first == 2 || first == 6;
    }

    /**
     * What the first digit says.
     *
     * @return where the card may be used
     */
    public Interchange interchange() {
        return INTERCHANGE[digits / 100];
    }

    /**
     * What the second digit says.
     *
     * @return how a payment is authorized
     */
    public Authorization authorization() {
        return AUTHORIZATION[digits / 10 % 10];
    }

    /**
     * What the third digit says.
     *
     * @return the services allowed and the PIN requirement
     */
    public Services services() {
        return SERVICES[digits % 10];
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof ServiceCode && ((ServiceCode) other).digits == digits;
    }

    @Override
    public int hashCode() {
        return digits;
    }

    /**
     * The three digits.
     *
     * @return for example {@code ServiceCode[201]}
     */
    @Override
    public String toString() {
        return "ServiceCode[" + (char) ('0' + digits / 100) + (char) ('0' + digits / 10 % 10) + (char) ('0' + digits % 10)
                + "]";
    }
}
