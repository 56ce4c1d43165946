// A failed call of the icrw library: what getwyicerror said, its English,
// the reader's status byte, the operating system's error of a port failure
// and, for a refused key, a hint.
package org.icrw;

public class IcrwException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The operating system's error of a port failure. */
    public static final class OsError {
        public final int code;
        public final String text;
        public final String device;

        OsError(int code, String text, String device) {
            this.code = code;
            this.text = text;
            this.device = device;
        }
    }

    private final String function;
    private final int result;
    private final int errorNumber;
    private final String readerMessage;
    private final String english;
    private final Integer readerStatus;
    private final OsError osError;
    private final String hint;

    IcrwException(String function, int result, int errorNumber, String readerMessage, String english,
                  Integer readerStatus, OsError osError, String hint) {
        super(describe(function, errorNumber, readerMessage, english, readerStatus, osError, hint));
        this.function = function;
        this.result = result;
        this.errorNumber = errorNumber;
        this.readerMessage = readerMessage;
        this.english = english;
        this.readerStatus = readerStatus;
        this.osError = osError;
        this.hint = hint;
    }

    // "FUNCTION: MESSAGE (error N: ENGLISH; ...)", then the hint.
    private static String describe(String function, int number, String message, String english,
                                   Integer status, OsError os, String hint) {
        StringBuilder text = new StringBuilder(function).append(": ").append(message).append(" (error ").append(number);
        if (english != null)
            text.append(": ").append(english);
        if (status != null)
            text.append(String.format("; the reader answered status %02X", status));
        if (os != null)
            text.append("; ").append(os.device).append(": ").append(os.text);
        text.append(')');
        if (hint != null)
            text.append("; ").append(hint);
        return text.toString();
    }

    /** The C function that failed. */
    public String function() { return function; }
    /** Its result: 1 for a card, reader or argument failure, -1 for a failure of the link. */
    public int result() { return result; }
    /** The error number getwyicerror gave. */
    public int errorNumber() { return errorNumber; }
    /** The message getwyicerror gave, decoded from GBK. */
    public String readerMessage() { return readerMessage; }
    /** The English of that message, as the library gives it, or null. */
    public String english() { return english; }
    /** The status byte of the reader's answer, or null when none came. */
    public Integer readerStatus() { return readerStatus; }
    /** The operating system's error of a port failure, or null. */
    public OsError osError() { return osError; }
    /** What to do about a refused key, or null. */
    public String hint() { return hint; }
    /** The serial link failed. */
    public boolean isLinkFailure() { return result < 0; }
    /** The library refused an argument before sending anything. */
    public boolean isRefusedArgument() {
        return errorNumber >= IcrwLibrary.ICRW_E_ARGUMENT1 && errorNumber <= IcrwLibrary.ICRW_E_ARGUMENT5;
    }
    /** The request may have been carried out all the same: read a value back before repeating a debit. */
    public boolean isOutcomeUnknown() { return !isRefusedArgument() && readerStatus == null; }
}
