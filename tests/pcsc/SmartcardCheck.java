// A PC/SC application that knows nothing of icrw: Java's own
// javax.smartcardio, run by scripts/test-vpcd.sh inside the private mount
// namespace of its pcscd, once against our pcsc-lite driver and once
// against vsmartcard's vpcd. It lists the terminals, then on the named one
// proves the sectors of the directory's files with the delivery key,
// debits the file purse, reads a file and sounds the buzzer with the
// reader's own class-FF commands. Each check prints "ok   NAME" or
// "FAIL NAME: why"; the stage counts those lines.
//
//     java SmartcardCheck.java TERMINAL AMOUNT
import java.util.HexFormat;
import java.util.List;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import javax.smartcardio.TerminalFactory;

public class SmartcardCheck {
    static int failures = 0;

    static void expect(String name, Object got, Object want) {
        if (got.equals(want)) {
            System.out.println("ok   java: " + name);
        } else {
            failures++;
            System.out.println("FAIL java: " + name + ": got " + got + ", wanted " + want);
        }
    }

    static ResponseAPDU send(CardChannel channel, String hex) throws Exception {
        return channel.transmit(new CommandAPDU(HexFormat.of().parseHex(hex)));
    }

    static String sw(ResponseAPDU r) { return String.format("%04X", r.getSW()); }

    public static void main(String[] args) throws Exception {
        String name = args[0];
        int amount = Integer.parseInt(args[1]);
        List<CardTerminal> terminals = TerminalFactory.getDefault().terminals().list();
        expect("the terminal list is not empty", terminals.isEmpty(), false);
        CardTerminal terminal = TerminalFactory.getDefault().terminals().getTerminal(name);
        expect("the terminal " + name + " is listed", terminal != null, true);
        if (terminal == null) System.exit(1);
        Card card = terminal.connect("*");
        CardChannel channel = card.getBasicChannel();
        expect("LOAD KEYS of the delivery key", sw(send(channel, "FF82000006FFFFFFFFFFFF")), "9000");
        expect("GENERAL AUTHENTICATE of sector 1", sw(send(channel, "FF860000050100046000")), "9000");
        expect("GENERAL AUTHENTICATE of sector 2", sw(send(channel, "FF860000050100086000")), "9000");

        ResponseAPDU before = send(channel, "FFF501000400010200" + "04");
        expect("purse check", sw(before), "9000");
        int value = before.getData().length == 4 ? java.nio.ByteBuffer.wrap(before.getData()).getInt() : -1;
        ResponseAPDU after = send(channel, String.format("FFF6010007000102%08X04", amount));
        expect("purse debit", sw(after), "9000");
        int now = after.getData().length == 4 ? java.nio.ByteBuffer.wrap(after.getData()).getInt() : -1;
        expect("the value after the debit", now, value - amount);
        // Its result on the card, for the stage to compare with the image.
        System.out.println("value " + now);

        ResponseAPDU file = send(channel, "FFF30100050001010000" + "10");
        expect("read file 01", sw(file) + " " + file.getData().length, "9000 16");
        System.out.println("file " + HexFormat.of().withUpperCase().formatHex(file.getData()));
        expect("the buzzer", sw(send(channel, "FFF101000201F4")), "9000");
        card.disconnect(true);
        System.exit(failures == 0 ? 0 : 1);
    }
}
