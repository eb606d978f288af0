-- Wireshark dissectors for the Halden height controller's protocol
-- (TCP port 10070) and HaldenApp's vision port (TCP port 60001).
--
-- Controller packets are little-endian and start with an 8-byte header whose
-- u16 length counts the whole packet. The program sends one command item per
-- packet; the controller answers with register replies, display images,
-- monitor frames, calibration tables and version reports.
-- Vision requests are a JSON object followed by "#Height"; replies are the
-- JSON object followed by CR LF.
--
-- Installed in Wireshark's global Lua plugin folder. A controller on another
-- port is found by the first packet of each connection (or use Decode As:
-- tshark -d tcp.port==N,halden). Bytes that start no packet are skipped to
-- the next header the program would take, and marked.

local halden = Proto("halden", "Halden height controller")

local kinds = { [0] = "control", [1] = "query/answer", [3] = "motion", [10] = "monitor frame" }
local commands = {
  [0x01] = "Move to",
  [0x61] = "Query registers",
  [0x62] = "Query display",
  [0x67] = "Query calibration capacitance table",
  [0x68] = "Query calibration position table",
  [0x69] = "Query self-capacitance",
  [0x83] = "Start monitor",
  [0x84] = "Stop monitor",
  [0x94] = "Key",
}
-- The front panel's keys by code: the English name and the panel's label.
local keys = {
  [18] = "Follow off (跟随关)", [5] = "Follow on (跟随开)", [24] = "Follow faster (跟随快)",
  [11] = "Follow slower (跟随慢)", [30] = "Follow higher (跟随高)", [29] = "Follow lower (跟随低)",
  [36] = "Stop (停止)", [35] = "Home (回原点)", [27] = "Up (↑)", [32] = "Left (←)", [34] = "Speed (变速)",
  [33] = "Right (→)", [26] = "Down (↓)", [31] = "Enter (确定)", [25] = "Escape (取消)",
  [6] = "F1", [12] = "F2", [17] = "F3", [23] = "F4",
  [3] = "1", [2] = "2", [1] = "3", [9] = "4", [8] = "5", [7] = "6", [15] = "7", [14] = "8", [13] = "9",
  [21] = ".", [20] = "0", [19] = "Backspace (⌫)",
}
local key_events = { [1] = "press", [0] = "release" }
-- Registers with a known meaning, and the unit their value is in.
local registers = { [1] = { name = "Z height", unit = "µm" } }

local subkinds = { [0] = "none", [1] = "capacitance table", [2] = "position table", [3] = "self-capacitance" }

local VERSION_MARKER = 514
local LCD_PARAM1, LCD_PARAM2 = 2560, 1536
local MONITOR_FRAME, LCD_FRAME, CALI_TABLE = 1552, 1552, 2056
local MONITOR_SAMPLES = 192

local f = {
  length = ProtoField.uint16("halden.length", "Length", base.DEC),
  packnum = ProtoField.uint16("halden.packnum", "Packet number", base.DEC),
  kind = ProtoField.uint8("halden.kind", "Kind", base.DEC, kinds),
  reply_flag = ProtoField.uint8("halden.reply_flag", "Reply flag", base.DEC),
  subkind = ProtoField.uint8("halden.subkind", "Sub-kind", base.DEC, subkinds),
  reserved = ProtoField.uint8("halden.reserved", "Reserved", base.HEX),
  direction = ProtoField.string("halden.direction", "Direction"),
  message = ProtoField.string("halden.message", "Message"),

  item_length = ProtoField.uint16("halden.item.length", "Item length", base.DEC),
  item_cmd = ProtoField.uint8("halden.item.cmd", "Command", base.HEX, commands),
  item_reserved = ProtoField.uint8("halden.item.reserved", "Item reserved", base.HEX),
  item_params = ProtoField.bytes("halden.item.params", "Parameters"),
  query_specifier = ProtoField.uint32("halden.query.specifier", "Register asked for", base.HEX_DEC),
  monitor_period = ProtoField.int32("halden.monitor.period", "Monitor period (ms)", base.DEC),
  key_code = ProtoField.uint16("halden.key.code", "Key code", base.DEC),
  key_event = ProtoField.uint16("halden.key.event", "Key event", base.DEC),
  moveto_um = ProtoField.int32("halden.moveto.um", "Target (um)", base.DEC),
  lcd_param1 = ProtoField.uint32("halden.query.display_param1", "Display parameter 1", base.DEC),
  lcd_param2 = ProtoField.uint32("halden.query.display_param2", "Display parameter 2", base.DEC),

  register_specifier = ProtoField.uint32("halden.register.specifier", "Register", base.HEX_DEC),
  register_value = ProtoField.int32("halden.register.value", "Value", base.DEC),
  version_marker = ProtoField.uint32("halden.version.marker", "Version marker", base.DEC),
  version = ProtoField.int32("halden.version", "Firmware version", base.DEC),
  capself = ProtoField.int32("halden.capself", "Self-capacitance", base.DEC),
  caprange = ProtoField.int32("halden.caprange", "Capacitance range", base.DEC),
  table_entry = ProtoField.int32("halden.table.entry", "Entry", base.DEC),
  display_param1 = ProtoField.uint32("halden.display.param1", "Display parameter 1", base.DEC),
  display_param2 = ProtoField.uint32("halden.display.param2", "Display parameter 2", base.DEC),
  display_image = ProtoField.bytes("halden.display.image", "Display image (192 x 64, 8 pages of 192 columns)"),
  monitor_diff = ProtoField.int32("halden.monitor.diff", "Difference", base.DEC),
  monitor_time = ProtoField.int32("halden.monitor.time", "Sample time (ms)", base.DEC),
  monitor_sample = ProtoField.int32("halden.monitor.sample", "Capacitance sample", base.DEC),
  payload = ProtoField.bytes("halden.payload", "Payload"),
  garbage = ProtoField.bytes("halden.skipped", "Skipped bytes"),
  key_name = ProtoField.string("halden.key.name", "Key"),
  register_name = ProtoField.string("halden.register.name", "Register name"),
  display_size = ProtoField.uint32("halden.display.size", "Display image size (bytes)", base.DEC),
  display_crc32 = ProtoField.uint32("halden.display.crc32", "Display image CRC-32", base.HEX),
}
halden.fields = f

local ef_short = ProtoExpert.new("halden.short", "Packet length below its header", expert.group.MALFORMED,
  expert.severity.ERROR)
local ef_unknown = ProtoExpert.new("halden.unknown", "Reply of an unknown kind", expert.group.UNDECODED,
  expert.severity.NOTE)
local ef_garbage = ProtoExpert.new("halden.garbage", "Bytes that start no packet, skipped",
  expert.group.MALFORMED, expert.severity.WARN)
local ef_cut = ProtoExpert.new("halden.cut_short", "Packet cut short by the end of the connection",
  expert.group.MALFORMED, expert.severity.WARN)
halden.experts = { ef_short, ef_unknown, ef_garbage, ef_cut }


-- CRC-32 as zlib and the crc32 tool compute it, over a ByteArray.
local bits = bit32 or bit
local crc_table = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do
    if bits.band(c, 1) ~= 0 then c = bits.bxor(bits.rshift(c, 1), 0xEDB88320) else c = bits.rshift(c, 1) end
  end
  crc_table[i] = c
end
local function crc32(bytes)
  local crc = 0xFFFFFFFF
  for i = 0, bytes:len() - 1 do
    crc = bits.bxor(bits.rshift(crc, 8), crc_table[bits.band(bits.bxor(crc, bytes:get_index(i)), 0xFF)])
  end
  crc = bits.band(bits.bnot(crc), 0xFFFFFFFF)
  if crc < 0 then crc = crc + 4294967296 end -- the bit library's numbers are signed
  return crc
end

local function int_list(tree, field, tvb, offset, count, label)
  local sub = tree:add(halden, tvb(offset, 4 * count), string.format("%s (%d)", label, count))
  for i = 0, count - 1 do
    sub:add_le(field, tvb(offset + 4 * i, 4))
  end
end

local function dissect_command(tvb, pinfo, tree, length)
  if length < 12 then return "Command (no item)" end
  local item_length = tvb(8, 2):le_uint()
  local cmd = tvb(10, 1):uint()
  tree:add_le(f.item_length, tvb(8, 2))
  tree:add(f.item_cmd, tvb(10, 1))
  tree:add(f.item_reserved, tvb(11, 1))
  local params = math.max(0, math.min(item_length, length - 8) - 4)
  local name = commands[cmd] or string.format("Command 0x%02x", cmd)
  if cmd == 0x61 then
    for i = 0, math.floor(params / 4) - 1 do
      tree:add_le(f.query_specifier, tvb(12 + 4 * i, 4))
    end
    name = name .. string.format(" #%d", tvb(2, 2):le_uint())
  elseif cmd == 0x83 and params >= 4 then
    tree:add_le(f.monitor_period, tvb(12, 4))
    name = name .. string.format(", every %d ms", tvb(12, 4):le_int())
  elseif cmd == 0x94 and params >= 4 then
    local code, event = tvb(12, 2):le_uint(), tvb(14, 2):le_uint()
    local key = keys[code] or string.format("key %d", code)
    tree:add_le(f.key_code, tvb(12, 2))
    tree:add_le(f.key_event, tvb(14, 2))
    tree:add(f.key_name, tvb(12, 2), key):set_generated()
    name = string.format("Key: %s, %s", key, key_events[event] or string.format("event %d", event))
  elseif cmd == 0x01 and params >= 4 then
    tree:add_le(f.moveto_um, tvb(12, 4))
    name = name .. string.format(" %d um", tvb(12, 4):le_int())
  elseif cmd == 0x62 and params >= 8 then
    tree:add_le(f.lcd_param1, tvb(12, 4))
    tree:add_le(f.lcd_param2, tvb(16, 4))
  elseif params > 0 then
    tree:add(f.item_params, tvb(12, params))
  end
  return name
end

local function dissect_reply(tvb, pinfo, tree, length)
  local kind = tvb(4, 1):uint()
  local flag = tvb(5, 1):uint()
  local sub = tvb(6, 1):uint()
  if length == 16 and tvb(8, 4):le_uint() == VERSION_MARKER then
    tree:add_le(f.version_marker, tvb(8, 4))
    tree:add_le(f.version, tvb(12, 4))
    return string.format("Version report %d", tvb(12, 4):le_int())
  end
  if kind == 10 and length == MONITOR_FRAME then
    tree:add_le(f.monitor_diff, tvb(12, 4))
    int_list(tree, f.monitor_time, tvb, 16, MONITOR_SAMPLES, "Sample times")
    int_list(tree, f.monitor_sample, tvb, 16 + 4 * MONITOR_SAMPLES, MONITOR_SAMPLES, "Capacitance samples")
    return "Monitor frame"
  end
  if length == LCD_FRAME and tvb(8, 4):le_uint() == LCD_PARAM1 and tvb(12, 4):le_uint() == LCD_PARAM2 then
    tree:add_le(f.display_param1, tvb(8, 4))
    tree:add_le(f.display_param2, tvb(12, 4))
    local image = tvb(16, length - 16)
    local crc = crc32(image:bytes())
    tree:add(f.display_size, image, image:len()):set_generated()
    tree:add(f.display_crc32, image, crc):set_generated()
    -- The pixels stay a field for filters and exports, out of the way.
    tree:add(f.display_image, image):set_hidden()
    return string.format("Display image (%d bytes, CRC-32 0x%08x)", image:len(), crc)
  end
  if length == CALI_TABLE and kind == 1 and (sub == 1 or sub == 2) then
    int_list(tree, f.table_entry, tvb, 8, (length - 8) / 4, subkinds[sub])
    return "Calibration " .. subkinds[sub]
  end
  if length == 16 and kind == 1 and sub == 3 then
    tree:add_le(f.capself, tvb(8, 4))
    tree:add_le(f.caprange, tvb(12, 4))
    return string.format("Self-capacitance %d, range %d", tvb(8, 4):le_int(), tvb(12, 4):le_int())
  end
  if kind == 1 and flag == 1 and sub == 0 and length > 8 and length % 8 == 0 then
    for at = 8, length - 8, 8 do
      local specifier, value = tvb(at, 4):le_uint(), tvb(at + 4, 4):le_int()
      local known = registers[specifier]
      local label = known and string.format("Register %d (%s) = %d %s", specifier, known.name, value, known.unit)
        or string.format("Register %d = %d", specifier, value)
      local reg = tree:add(halden, tvb(at, 8), label)
      reg:add_le(f.register_specifier, tvb(at, 4))
      if known then reg:add(f.register_name, tvb(at, 4), known.name):set_generated() end
      reg:add_le(f.register_value, tvb(at + 4, 4))
    end
    return string.format("Register reply #%d (%d registers)", tvb(2, 2):le_uint(), (length - 8) / 8)
  end
  if length > 8 then tree:add(f.payload, tvb(8, length - 8)) end
  tree:add_proto_expert_info(ef_unknown)
  return "Reply of unknown kind"
end

-- The program reads a header only when it is one it knows; anything else
-- it skips until a header it knows comes. Replies: a register reply (query
-- kind, reply flag 1, no sub-kind, a whole number of registers), a version
-- report, a monitor frame, a display image, a calibration table or the
-- self-capacitance. Commands: the program's own, never longer than 512 bytes.
local MAX_REGISTER_REPLY, MAX_COMMAND = 2048, 512

local function reply_head_length(tvb, at)
  local length = tvb(at, 2):le_uint()
  local kind, flag, sub, reserved = tvb(at + 4, 1):uint(), tvb(at + 5, 1):uint(), tvb(at + 6, 1):uint(),
    tvb(at + 7, 1):uint()
  if kind == 1 and flag == 1 and sub == 0 and reserved == 0 and length > 8 and length % 8 == 0
      and length <= MAX_REGISTER_REPLY then
    return length
  end
  if tvb:len() - at < 16 then return nil end -- the others are told apart by bytes 8 to 15 too
  local word2, word3 = tvb(at + 8, 4):le_uint(), tvb(at + 12, 4):le_uint()
  if length == 16 and word2 == VERSION_MARKER then return length end
  if length == MONITOR_FRAME and kind == 10 then return length end
  if length == LCD_FRAME and word2 == LCD_PARAM1 and word3 == LCD_PARAM2 then return length end
  if length == CALI_TABLE and kind == 1 and (sub == 1 or sub == 2) then return length end
  if length == 16 and kind == 1 and sub == 3 then return length end
  return nil
end

-- Whether the first 8 bytes of a reply may begin one of the replies whose
-- kind is told from bytes 8 to 15, so that it is worth waiting for them.
local function may_begin_reply(tvb, at)
  local length, kind, sub = tvb(at, 2):le_uint(), tvb(at + 4, 1):uint(), tvb(at + 6, 1):uint()
  return length == 16 or length == MONITOR_FRAME or (length == CALI_TABLE and kind == 1 and (sub == 1 or sub == 2))
end

local function command_head_length(tvb, at)
  local length = tvb(at, 2):le_uint()
  local kind = tvb(at + 4, 1):uint()
  if length >= 8 and length <= MAX_COMMAND and kinds[kind] and kind ~= 10 then return length end
  return nil
end

-- Packets of one direction of a connection whose end is still to come, by
-- the stream and its sender's port: a close that arrives first leaves them
-- cut short.
local open_pdus = {}

local function direction_key(pinfo)
  return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

local function dissect_pdu(tvb, pinfo, root, from_controller)
  local length = tvb:len()
  local tree = root:add(halden, tvb())
  local declared = tvb(0, 2):le_uint()
  local len_item = tree:add_le(f.length, tvb(0, 2))
  if declared < 8 then
    len_item:add_proto_expert_info(ef_short)
    return length
  end
  tree:add_le(f.packnum, tvb(2, 2))
  tree:add(f.kind, tvb(4, 1))
  tree:add(f.reply_flag, tvb(5, 1))
  tree:add(f.subkind, tvb(6, 1))
  tree:add(f.reserved, tvb(7, 1))
  local message
  if from_controller then
    tree:add(f.direction, "controller to program"):set_generated()
    message = dissect_reply(tvb, pinfo, tree, length)
  else
    tree:add(f.direction, "program to controller"):set_generated()
    message = dissect_command(tvb, pinfo, tree, length)
  end
  tree:add(f.message, message):set_generated()
  tree:append_text(": " .. message)
  return message
end

local function add_info(pinfo, infos, text)
  infos[#infos + 1] = text
  pinfo.cols.protocol = "Halden"
  pinfo.cols.info:set("Halden: " .. table.concat(infos, "; "))
end

-- The controller's port by TCP stream, for connections found by their
-- contents rather than by the port (a controller on another port than
-- 10070, as HaldenApp's recordings of such a controller carry it).
local controller_port_of = {}

function halden.init()
  open_pdus = {}
  controller_port_of = {}
end
local tcp_stream = Field.new("tcp.stream")

local function controller_port(pinfo)
  local stream = tcp_stream()
  local port = stream and controller_port_of[stream.value]
  return port or pinfo.match_uint
end

function halden.dissector(tvb, pinfo, root)
  local from_controller = pinfo.src_port == controller_port(pinfo)
  local head_length = from_controller and reply_head_length or command_head_length
  -- A reply's kind is told from its first 16 bytes, a command's from 8.
  local judged_from = from_controller and 16 or 8
  local total = tvb:len()
  local offset = 0
  local infos = {}
  local key = direction_key(pinfo)
  pinfo.cols.protocol = "Halden"
  local function wait_for(more)
    pinfo.desegment_offset = offset
    pinfo.desegment_len = more
    open_pdus[key] = pinfo.number
    if #infos == 0 then add_info(pinfo, infos, "start of a packet") end
    return total
  end
  while offset < total do
    local left = total - offset
    local length = left >= 8 and head_length(tvb, offset) or nil
    if length then
      if left < length then return wait_for(length - left) end
      add_info(pinfo, infos, dissect_pdu(tvb(offset, length):tvb(), pinfo, root, from_controller))
      offset = offset + length
    elseif left < 8 or (left < judged_from and may_begin_reply(tvb, offset)) then
      -- Too little to judge the header yet.
      return wait_for(DESEGMENT_ONE_MORE_SEGMENT)
    else
      -- Skip to the next header the program would take.
      local next_at = offset + 1
      while total - next_at >= 8 and not head_length(tvb, next_at)
          and not (total - next_at < judged_from and may_begin_reply(tvb, next_at)) do
        next_at = next_at + 1
      end
      local skipped = root:add(halden, tvb(offset, next_at - offset))
      skipped:add(f.garbage, tvb(offset, next_at - offset)):add_proto_expert_info(ef_garbage)
      skipped:append_text(string.format(": %d bytes that start no packet", next_at - offset))
      add_info(pinfo, infos, string.format("%d bytes skipped", next_at - offset))
      offset = next_at
    end
  end
  open_pdus[key] = nil
  return total
end

-- A segment that begins with a whole packet the program sends (a command
-- item the program knows) or with a reply the controller sends: the
-- connection is the controller's, and the side tells which end it is.
local function looks_like_command(tvb)
  local length = command_head_length(tvb, 0)
  if not length or length < 12 or length > tvb:len() then return false end
  local item_length = tvb(8, 2):le_uint()
  return commands[tvb(10, 1):uint()] ~= nil and item_length >= 4 and item_length <= length - 8
end

local function looks_like_reply(tvb)
  local length = tvb:len() >= 16 and reply_head_length(tvb, 0)
  return length and length <= tvb:len()
end

local function heuristic(tvb, pinfo, root)
  if tvb:len() < 12 then return false end
  local port
  if looks_like_command(tvb) then
    port = pinfo.dst_port
  elseif looks_like_reply(tvb) then
    port = pinfo.src_port
  else
    return false
  end
  local stream = tcp_stream()
  if not stream then return false end
  controller_port_of[stream.value] = port
  pinfo.conversation = halden
  halden.dissector(tvb, pinfo, root)
  return true
end
halden:register_heuristic("tcp", heuristic)

-- A connection closed while a packet was still coming: say so at the close.
local tcp_fin = Field.new("tcp.flags.fin")
local halden_close = Proto("halden_close", "Halden packet left open by a close")
function halden_close.dissector(tvb, pinfo, root)
  local fin = tcp_fin()
  if not fin or not fin() then return end
  local key = direction_key(pinfo)
  local started = open_pdus[key]
  if not started then return end
  if not pinfo.visited then open_pdus[key] = nil end
  local tree = root:add(halden, tvb(),
    string.format("Halden: the packet begun in frame %d was cut short by this close", started))
  tree:add_proto_expert_info(ef_cut)
  pinfo.cols.protocol = "Halden"
  pinfo.cols.info:append(string.format(" [Halden: packet of frame %d cut short]", started))
end
register_postdissector(halden_close)

-- In a recording made by HaldenApp every connection is one it opened to the
-- controller: take each for the controller's at its SYN, before a port
-- another protocol owns (either end's may be one) can claim it.
local RECORDING_INTERFACE = "HaldenApp controller link"
local interface_name = Field.new("frame.interface_name")
local tcp_syn = Field.new("tcp.flags.syn")
local tcp_ack = Field.new("tcp.flags.ack")
local halden_connect = Proto("halden_connect", "Halden connection of a recording")
function halden_connect.dissector(tvb, pinfo, root)
  local syn, ack, name = tcp_syn(), tcp_ack(), interface_name()
  if not (syn and syn() and ack and not ack() and name and name() == RECORDING_INTERFACE) then return end
  local stream = tcp_stream()
  if not stream then return end
  controller_port_of[stream.value] = pinfo.dst_port
  pinfo.conversation = halden
end
register_postdissector(halden_connect)

DissectorTable.get("tcp.port"):add(10070, halden)

-- ---- vision port ----

local vision = Proto("halden_vision", "HaldenApp vision port")
local vf = {
  request = ProtoField.string("halden_vision.request", "Request"),
  reply = ProtoField.string("halden_vision.reply", "Reply"),
  checkout = ProtoField.int64("halden_vision.checkout_num", "CheckoutNum", base.DEC),
  cmdid = ProtoField.int64("halden_vision.cmdid", "CMDID", base.DEC,
    { [1] = "move to", [2] = "height", [8] = "moved", [10] = "controller not connected" }),
  zpos = ProtoField.double("halden_vision.zpos", "Zpos (mm)"),
}
vision.fields = vf

local json_dissector = Dissector.get("json")

local function add_json_members(tree, tvb, text)
  local checkout = text:match('"CheckoutNum"%s*:%s*(-?%d+)')
  local cmdid = text:match('"CMDID"%s*:%s*(-?%d+)')
  local zpos = text:match('"Zpos"%s*:%s*(-?[%d%.eE%+%-]+)')
  if checkout then tree:add(vf.checkout, tvb, Int64(tonumber(checkout))):set_generated() end
  if cmdid then tree:add(vf.cmdid, tvb, Int64(tonumber(cmdid))):set_generated() end
  if zpos and tonumber(zpos) then tree:add(vf.zpos, tvb, tonumber(zpos)):set_generated() end
end

function vision.dissector(tvb, pinfo, root)
  local from_server = pinfo.src_port == pinfo.match_uint
  local terminator = from_server and "\r\n" or "#Height"
  -- The bytes as they are: a string decoded as text would turn each
  -- non-ASCII byte into a longer replacement and end at a NUL, and the
  -- offsets found in it would no longer be the packet's.
  local bytes = tvb:raw()
  local offset = 0
  local infos = {}
  while offset < tvb:len() do
    local stop = bytes:find(terminator, offset + 1, true)
    if not stop then
      -- The rest of a message is still to come.
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    local body_len = stop - 1 - offset
    local message_len = body_len + #terminator
    local tree = root:add(vision, tvb(offset, message_len))
    if body_len > 0 then
      local body = tvb(offset, body_len)
      local text = bytes:sub(offset + 1, offset + body_len)
      tree:add_packet_field(from_server and vf.reply or vf.request, body, ENC_UTF_8)
      add_json_members(tree, body, text)
      if json_dissector then json_dissector:call(body:tvb(), pinfo, tree) end
      infos[#infos + 1] = body:string(ENC_UTF_8)
    end
    offset = offset + message_len
  end
  pinfo.cols.protocol = "Halden vision"
  if #infos > 0 then
    pinfo.cols.info:set((from_server and "Reply " or "Request ") .. table.concat(infos, " "))
  end
  return tvb:len()
end

DissectorTable.get("tcp.port"):add(60001, vision)
