{ The Pascal unit against the real library and the simulated reader.

    ./session_test DEVICE

  DEVICE is the pseudo-terminal of a fresh icrw-sim (default card). Prints
  "ok NAME" or "FAIL NAME: why" per check and exits 1 when any failed. }
program session_test;

{$MODE DELPHI}{$CODEPAGE UTF8}

uses
  cwstring, SysUtils, icrw;

const
  DefaultKey: array[0..5] of Byte = ($FF, $FF, $FF, $FF, $FF, $FF);

var
  failed: Integer = 0;

procedure Check(const name: string; condition: Boolean; const why: string = '');
begin
  if condition then
    Writeln('ok   ', name)
  else
  begin
    Inc(failed);
    Writeln('FAIL ', name, ': ', why);
  end;
end;

procedure Equal(const name, want, got: string); overload;
begin
  Check(name, want = got, Format('wanted %s, got %s', [want, got]));
end;

procedure Equal(const name: string; want, got: Int64); overload;
begin
  Check(name, want = got, Format('wanted %d, got %d', [want, got]));
end;

{ The message of the last call decoded from GBK, as UTF-8. }
function LastMessage(out errorNumber: Int32): string;
var
  buffer: array[0..ICRW_SIZE_GETWYICERROR_MESSAGE - 1] of AnsiChar;
  gbk: RawByteString;
begin
  FillChar(buffer, SizeOf(buffer), 0);
  errorNumber := getwyicerror(@buffer[0]);
  gbk := PAnsiChar(@buffer[0]);
  SetCodePage(gbk, 936, False);
  Result := UTF8Encode(UnicodeString(gbk));
end;

{ The call failed with result 1, this error number, this message and
  this English explanation. }
procedure Refused(const name: string; result, wantNumber: Int32; const wantText, wantEnglish: string);
var
  errorNumber: Int32;
  text: string;
  english: array[0..ICRW_EXPLANATION_SIZE - 1] of AnsiChar;
begin
  text := LastMessage(errorNumber);
  Equal(name + ': result', 1, result);
  Equal(name + ': error number', wantNumber, errorNumber);
  Equal(name + ': message', wantText, text);
  Equal(name + ': English length', Length(wantEnglish), icrw_last_explanation(@english[0], ICRW_EXPLANATION_SIZE));
  Equal(name + ': English', wantEnglish, string(PAnsiChar(@english[0])));
end;

function Hex(data: PByte; count: Integer): string;
var
  i: Integer;
begin
  Result := '';
  for i := 0 to count - 1 do
    Result := Result + IntToHex(data[i], 2);
end;

function Opened(port: Int32): Boolean;
var
  clock: array[0..ICRW_SIZE_GET_TIME_OUT - 1] of AnsiChar;
begin
  get_time(@clock[0]);
  Result := open_reader(port, @clock[0]) = 0;
end;

procedure Conversions;
var
  value: UInt32;
  bytes: array[0..ICRW_SIZE_LONGTOASCII_OUT - 1] of Byte;
  text: array[0..6] of AnsiChar;
  data: array[0..2] of Byte = ($00, $AB, $7F);
begin
  Equal('hextoulong result', 0, hextoulong('1A2B', value));
  Equal('hextoulong reads the leading bytes', $1A2B0000, value);
  asciitohex(@data[0], 3, @text[0]);
  Equal('asciitohex into a text buffer', '00AB7F', string(PAnsiChar(@text[0])));
  longtoascii(-2, @bytes[0]);
  Equal('longtoascii least significant first', 'FEFFFFFF', Hex(@bytes[0], 4));
end;

procedure Session;
var
  serial: array[0..ICRW_SIZE_OPENCARD_H_OUT - 1] of AnsiChar;
  block: array[0..ICRW_SIZE_READBLOCK_OUT - 1] of Byte;
  written: array[0..ICRW_SIZE_WRITEBLOCK_DATA - 1] of Byte;
  fileText: array[0..2 * 5] of AnsiChar;
  answer: array[0..ICRW_SIZE_PRO_COMMAND_H_OUT - 1] of AnsiChar;
  value, sector, i: Int32;
begin
  Check('open_reader', Opened(1));
  Equal('opencard_h', 0, opencard_h(@serial[0]));
  Equal('serial number', '1A2B3C4D5E', string(PAnsiChar(@serial[0])));
  { Sector 0 holds the directory, 1 and 2 application 0001, 3 block 12, 4 the purse. }
  for sector := 0 to 4 do
    Equal(Format('loadkey sector %d', [sector]), 0, loadkey(0, sector, @DefaultKey[0]));

  for i := 0 to 15 do
    written[i] := $A0 + i;
  Equal('writeblock', 0, writeblock(0, 12, @written[0]));
  Equal('readblock', 0, readblock(0, 12, @block[0]));
  Equal('block 12 reads back what was written', Hex(@written[0], 16), Hex(@block[0], 16));

  Equal('writefile_h', 0, writefile_h('0001', '01', 14, 10, '48656C6C6F'));
  Equal('readfile_h', 0, readfile_h('0001', '01', 14, 5, @fileText[0]));
  Equal('file bytes across a block border', '48656C6C6F', string(PAnsiChar(@fileText[0])));

  Equal('check_purse', 0, check_purse(0, 4, 0, value));
  Equal('purse of sector 4', 1000, value);
  Equal('decrement_purse', 0, decrement_purse(0, 4, 10, value));
  Equal('debit answers the new value', 990, value);

  Equal('pro_command_h', 0, pro_command_h('00A40000021001', @answer[0]));
  Equal('APDU answer', '9000', string(PAnsiChar(@answer[0])));
  Equal('sam_reset_h', 0, sam_reset_h(@answer[0]));
  Equal('SAM answer to reset', '3B0449435257', string(PAnsiChar(@answer[0])));

  Refused('no key for the sector', readblock(0, 20, @block[0]), ICRW_E_AUTHENTICATION, '卡片认证失败。',
    'the card refused the key');
  Refused('debit beyond the purse', decrement_purse(0, 4, 5000, value), 30, '钱包金额不足。', 'not enough value in the purse');
  Refused('block number refused', readblock(0, 64, @block[0]), 10004, '参数2错误。', 'argument 2 refused');

  Equal('closecard', 0, closecard);
  Equal('close_reader', 0, close_reader);
end;

procedure LinkFailure;
var
  clock: array[0..ICRW_SIZE_GET_TIME_OUT - 1] of AnsiChar;
  errorNumber: Int32;
  text: string;
begin
  Equal('icrw_map_port', 0, icrw_map_port(2, '/nonexistent/icrw-tty'));
  get_time(@clock[0]);
  Equal('open_reader on a missing device', -1, open_reader(2, @clock[0]));
  text := LastMessage(errorNumber);
  Equal('missing device: error number', 10019, errorNumber);
  Equal('missing device: port message', '端口2打开错误。', text);
end;

begin
  Equal('icrw_map_port', 0, icrw_map_port(1, PAnsiChar(AnsiString(ParamStr(1)))));
  Conversions;
  Session;
  LinkFailure;
  if failed = 0 then
    Writeln('pascal: all checks passed')
  else
    Writeln('pascal: ', failed, ' checks failed');
  Halt(Ord(failed <> 0));
end.
