{ The usual card session with the icrw unit: open the reader, find the
  card, load a key, read a block, debit a purse, show an error text, close.

    sample 3               the reader on COM3 (Windows)
    ./sample /dev/ttyUSB0  the reader on a serial device (Linux)

  Delphi: open sample.dpr, or dcc32 / dcc64 sample.dpr with icrw.dll of the
  same bitness beside sample.exe. Free Pascal: fpc -Mdelphi sample.dpr
  (-Fl the folder of libicrw.so). }
program sample;

{$IFDEF FPC}{$MODE DELPHI}{$CODEPAGE UTF8}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  {$IFDEF UNIX}cwstring,{$ENDIF} { GBK to Unicode through iconv }
  SysUtils, icrw;

const
  DefaultKey: array[0..5] of Byte = ($FF, $FF, $FF, $FF, $FF, $FF);
  Sector = 4;

{ The message of the last call, decoded from GBK (code page 936). }
function LastMessage(out errorNumber: Int32): UnicodeString;
var
  buffer: array[0..ICRW_SIZE_GETWYICERROR_MESSAGE - 1] of AnsiChar;
  gbk: RawByteString;
begin
  FillChar(buffer, SizeOf(buffer), 0);
  errorNumber := getwyicerror(@buffer[0]);
  gbk := PAnsiChar(@buffer[0]);
  SetCodePage(gbk, 936, False);
  Result := UnicodeString(gbk);
end;

{ Stops the session with the library's message when result is not 0. }
procedure Check(const what: string; result: Int32);
var
  errorNumber: Int32;
  text: UnicodeString;
begin
  if result = 0 then
    Exit;
  text := LastMessage(errorNumber);
  Writeln(what, ' failed: error ', errorNumber, ', ', text);
  close_reader;
  Halt(1);
end;

function Hex(data: PByte; count: Integer): string;
var
  i: Integer;
begin
  Result := '';
  for i := 0 to count - 1 do
    Result := Result + IntToHex(data[i], 2);
end;

var
  port, code, value, errorNumber: Int32;
  clock: array[0..ICRW_SIZE_GET_TIME_OUT - 1] of AnsiChar;
  serial: array[0..ICRW_SIZE_OPENCARD_OUT - 1] of Byte;
  block: array[0..ICRW_SIZE_READBLOCK_OUT - 1] of Byte;
  text: UnicodeString;
begin
  port := 1;
  if ParamCount > 0 then
  begin
    Val(ParamStr(1), port, code);
    if code <> 0 then
    begin
      port := 1;
{$IFNDEF MSWINDOWS}
      { COM1 stands for the device given: a USB adapter, a pseudo-terminal. }
      if icrw_map_port(port, PAnsiChar(AnsiString(ParamStr(1)))) <> 0 then
      begin
        Writeln('cannot use ', ParamStr(1));
        Halt(2);
      end;
{$ENDIF}
    end;
  end;

  get_time(@clock[0]);
  Check('open_reader', open_reader(port, @clock[0]));
  Writeln('reader opened on COM', port);

  Check('opencard', opencard(@serial[0]));
  Writeln('card serial number: ', Hex(@serial[0], 5));

  Check('loadkey', loadkey(0, Sector, @DefaultKey[0]));
  Check('readblock', readblock(0, ICRW_BLOCKS_PER_SECTOR * Sector, @block[0]));
  Writeln('block 16: ', Hex(@block[0], ICRW_BLOCK_SIZE));

  Check('check_purse', check_purse(0, Sector, 0, value));
  Writeln('purse of sector 4: ', value);
  Check('decrement_purse', decrement_purse(0, Sector, 10, value));
  Writeln('after a debit of 10: ', value);

  { Sector 5 has no key loaded: the card refuses, getwyicerror says why. }
  if readblock(0, 20, @block[0]) <> 0 then
  begin
    text := LastMessage(errorNumber);
    Writeln('block 20 without its key: error ', errorNumber, ', ', text);
  end;

  Check('closecard', closecard);
  Check('close_reader', close_reader);
  Writeln('reader closed');
end.
