// A program written against the package's type declarations: compiled with
// tsc --strict, never run. A declaration that lost a member or a type fails
// its compilation.
import { FACTS, IcrwError, Reader } from 'icrw';

async function firstSession(device: string): Promise<string> {
    const reader: Reader = await Reader.open({ port: 1, device });
    try {
        const serial: Buffer = await reader.openCard();
        await reader.loadKey(1, 'FFFFFFFFFFFF', { keyB: false });
        const block: Buffer = await reader.readBlock(FACTS.ICRW_BLOCKS_PER_SECTOR);
        const value: number = await reader.checkPurse(4, { option: 0 });
        const answer: Buffer = await reader.proCommand(new Uint8Array([0x00, 0xa4, 0x00, 0x00]));
        return serial.toString('hex') + block.toString('hex') + value + answer.length;
    } catch (error) {
        if (error instanceof IcrwError) {
            const status: number | null = error.readerStatus;
            const english: string | null = error.english;
            return `${error.errorNumber} ${error.readerMessage} ${english ?? ''} ${status ?? ''} ${error.hint ?? ''}`;
        }
        throw error;
    } finally {
        await reader.close();
    }
}

async function kiosk(reader: Reader): Promise<number> {
    let count = 0;
    for await (const serial of reader.taps()) {
        count += serial.length;
        if (count > 10) reader.cancelWait();
    }
    const other: Buffer | null = await reader.waitRemoval({ timeout: 1000 });
    return count + (other ? other.length : 0) + (await reader.waitCard({ timeout: -1 })).length;
}
void kiosk;

const size: 33 = FACTS.ICRW_SIZE_READBLOCK_H_OUT;
void size;
void firstSession;
