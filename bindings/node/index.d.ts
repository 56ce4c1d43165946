// Types of the icrw module (index.js): a Reader per reader connection, a
// promise per call, an IcrwError per failure.

import type { FACTS as Facts, FUNCTIONS as Functions, KoffiLibrary, NativeFunctions } from './lib/native.g';

export type Bytes = Uint8Array | string;

export interface OsError {
    code: number;
    text: string;
    device: string;
}

export interface Failure {
    number: number;
    message: string;
    english: string | null;
    readerStatus: number | null;
    osError: OsError | null;
}

export declare class IcrwError extends Error {
    readonly function: string;
    readonly result: number;
    readonly errorNumber: number;
    readonly readerMessage: string;
    readonly english: string | null;
    readonly readerStatus: number | null;
    readonly osError: OsError | null;
    readonly hint: string | null;
    readonly linkFailure: boolean;
    readonly refusedArgument: boolean;
    readonly outcomeUnknown: boolean;
    describe(): string;
}

export interface OpenOptions {
    port?: number;
    device?: string;
    library?: string;
}

export interface KeyOptions {
    keyB?: boolean;
}

export interface PurseOptions extends KeyOptions {
    option?: number;
}

export interface WaitOptions {
    /** Milliseconds; -1 (the default) waits without end. */
    timeout?: number;
}

export declare class Reader {
    static open(options?: OpenOptions): Promise<Reader>;
    readonly port: number;
    readonly device: string | null;
    readonly libraryPath: string | null;
    readonly isOpen: boolean;
    close(): Promise<void>;
    explainNumber(errorNumber: number): Promise<string | null>;
    waitCard(options?: WaitOptions): Promise<Buffer>;
    waitRemoval(options?: WaitOptions): Promise<Buffer | null>;
    taps(): AsyncGenerator<Buffer, void, undefined>;
    cancelWait(): boolean;
    readerInfo(): Promise<Buffer>;
    beep(count?: number, duration?: number): Promise<void>;
    openCard(): Promise<Buffer>;
    closeCard(): Promise<void>;
    loadKey(sector: number, key: Bytes, options?: KeyOptions): Promise<void>;
    readBlock(block: number, options?: KeyOptions): Promise<Buffer>;
    writeBlock(block: number, data: Bytes, options?: KeyOptions): Promise<void>;
    writeTrailer(sector: number, trailer: Bytes, options?: KeyOptions): Promise<void>;
    selectDirectory(): Promise<void>;
    readFile(appId: Bytes, fileId: Bytes, offset: number, count: number): Promise<Buffer>;
    writeFile(appId: Bytes, fileId: Bytes, offset: number, data: Bytes): Promise<void>;
    checkPurse(sector: number, options?: PurseOptions): Promise<number>;
    debitPurse(sector: number, amount: number, options?: KeyOptions): Promise<number>;
    restorePurse(sector: number, options?: PurseOptions): Promise<void>;
    proBalance(appId: Bytes): Promise<number>;
    proCommand(apdu: Bytes): Promise<Buffer>;
    samCommand(apdu: Bytes): Promise<Buffer>;
    samReset(): Promise<Buffer>;
    closePro(): Promise<void>;
}

export declare const FACTS: typeof Facts;
export declare const FUNCTIONS: typeof Functions;
export declare function convention(platform: string, arch: string): '__stdcall' | '';
export declare function declare(lib: KoffiLibrary, platform?: string, arch?: string):
    { functions: Partial<NativeFunctions>; missing: string[] };
export declare function candidates(given?: string): Array<[string, boolean]>;
export declare function loadLibrary(given?: string): { path: string; functions: Partial<NativeFunctions>; missing: string[] };
