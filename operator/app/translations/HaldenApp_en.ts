<?xml version='1.0' encoding='utf-8'?>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>halden::HaldChartFiles</name>
    <message>
        <source>不是本程序保存的文件（第一行应为 %1）</source>
        <translation>Not a file this program saved (the first line should be %1)</translation>
    </message>
    <message>
        <source>第 %1 行无法读取</source>
        <translation>Line %1 cannot be read</translation>
    </message>
    <message>
        <source>%1：%2 列%3</source>
        <translation>%1: column %2 %3</translation>
    </message>
    <message>
        <source>%1：引号没有结束</source>
        <translation>%1: a quote is not closed</translation>
    </message>
    <message>
        <source>%1：应有 %2 列，却有 %3 列</source>
        <translation>%1: %2 columns expected, %3 found</translation>
    </message>
    <message>
        <source>不是数：%1</source>
        <translation>is not a number: %1</translation>
    </message>
    <message>
        <source>不是有限的数：%1</source>
        <translation>is not a finite number: %1</translation>
    </message>
    <message>
        <source>超出调高器的数值范围（%1 至 %2）：%3</source>
        <translation>is beyond what the controller sends (%1 to %2): %3</translation>
    </message>
    <message>
        <source>不是时间：%1</source>
        <translation>is not a time: %1</translation>
    </message>
</context>
<context>
    <name>halden::HaldPageTools</name>
    <message>
        <source>文件夹不存在</source>
        <translation>the folder does not exist</translation>
    </message>
    <message>
        <source>无法写入文件</source>
        <translation>the file cannot be written</translation>
    </message>
    <message>
        <source>保存数据</source>
        <translation>Save data</translation>
    </message>
    <message>
        <source>CSV 文件 (*.csv)</source>
        <translation>CSV files (*.csv)</translation>
    </message>
    <message>
        <source>保存图表</source>
        <translation>Save chart</translation>
    </message>
    <message>
        <source>PNG 图片 (*.png);;PDF 文件 (*.pdf)</source>
        <translation>PNG images (*.png);;PDF files (*.pdf)</translation>
    </message>
    <message>
        <source>无法保存 %1：%2</source>
        <translation>Cannot save %1: %2</translation>
    </message>
    <message>
        <source>打开数据</source>
        <translation>Open data</translation>
    </message>
    <message>
        <source>无法打开 %1：%2</source>
        <translation>Cannot open %1: %2</translation>
    </message>
</context>
<context>
    <name>halden::TFrmHaldenCapPos</name>
    <message>
        <source>标定曲线</source>
        <translation>Read curve</translation>
    </message>
    <message>
        <source>本体电容</source>
        <translation>Own capacitance</translation>
    </message>
    <message>
        <source>电容范围</source>
        <translation>Range</translation>
    </message>
    <message>
        <source>百分比</source>
        <translation>Percent</translation>
    </message>
    <message>
        <source>保存数据</source>
        <translation>Save data</translation>
    </message>
    <message>
        <source>保存图表</source>
        <translation>Save chart</translation>
    </message>
    <message>
        <source>位置 (µm)</source>
        <translation>Position (µm)</translation>
    </message>
    <message>
        <source>电容 (计数值)</source>
        <translation>Capacitance (counts)</translation>
    </message>
    <message>
        <source>未进行电容标定</source>
        <translation>The capacitance has not been calibrated</translation>
    </message>
    <message>
        <source>高度 (mm)</source>
        <translation>Height (mm)</translation>
    </message>
    <message>
        <source>电容损失 (%)</source>
        <translation>Capacitance loss (%)</translation>
    </message>
    <message>
        <source>当前</source>
        <translation>Current</translation>
    </message>
    <message>
        <source>Δ位置</source>
        <translation>Δ position</translation>
    </message>
    <message>
        <source>Δ电容</source>
        <translation>Δ capacitance</translation>
    </message>
    <message>
        <source>打开数据...</source>
        <translation>Open data...</translation>
    </message>
    <message>
        <source>叠加已保存的曲线...</source>
        <translation>Overlay a saved curve...</translation>
    </message>
    <message>
        <source>保存全部数据...</source>
        <translation>Save all data...</translation>
    </message>
    <message>
        <source>保存可见范围的数据...</source>
        <translation>Save the visible range...</translation>
    </message>
    <message>
        <source>文件：%1（非实时）</source>
        <translation>File: %1 (not live)</translation>
    </message>
    <message>
        <source>曲线</source>
        <translation>Curve</translation>
    </message>
    <message>
        <source>已保存</source>
        <translation>Saved</translation>
    </message>
</context>
<context>
    <name>halden::TFrmHaldenCtrl</name>
    <message>
        <source>跟随关</source>
        <translation>Follow off</translation>
    </message>
    <message>
        <source>跟随开</source>
        <translation>Follow on</translation>
    </message>
    <message>
        <source>跟随快</source>
        <translation>Follow fast</translation>
    </message>
    <message>
        <source>跟随慢</source>
        <translation>Follow slow</translation>
    </message>
    <message>
        <source>跟随高</source>
        <translation>Follow high</translation>
    </message>
    <message>
        <source>跟随低</source>
        <translation>Follow low</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>回原点</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>变速</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>Enter</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Esc</translation>
    </message>
    <message>
        <source>键盘：%1</source>
        <translation>Keyboard: %1</translation>
    </message>
</context>
<context>
    <name>halden::TFrmHaldenMonitor</name>
    <message>
        <source>采样周期</source>
        <translation>Sampling period</translation>
    </message>
    <message>
        <source>开始检测</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止监测</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>保存数据</source>
        <translation>Save data</translation>
    </message>
    <message>
        <source>保存图表</source>
        <translation>Save charts</translation>
    </message>
    <message>
        <source>电容 (计数值)</source>
        <translation>Capacitance (counts)</translation>
    </message>
    <message>
        <source>差值 (计数值)</source>
        <translation>Difference (counts)</translation>
    </message>
    <message>
        <source>时间 (时:分:秒)</source>
        <translation>Time (h:min:s)</translation>
    </message>
    <message>
        <source>Δt</source>
        <translation>Δt</translation>
    </message>
    <message>
        <source>Δ电容</source>
        <translation>Δ capacitance</translation>
    </message>
    <message>
        <source>打开数据...</source>
        <translation>Open data...</translation>
    </message>
    <message>
        <source>保存全部数据...</source>
        <translation>Save all data...</translation>
    </message>
    <message>
        <source>保存可见范围的数据...</source>
        <translation>Save the visible range...</translation>
    </message>
    <message>
        <source>文件：%1（非实时）</source>
        <translation>File: %1 (not live)</translation>
    </message>
    <message>
        <source>连接中断，%1 起继续采样</source>
        <translation>Link lost; sampling again since %1</translation>
    </message>
    <message>
        <source>滚动采样</source>
        <translation>Rolling run</translation>
    </message>
    <message>
        <source>不在 %1 点停止：保留最新的 %1 点，直到按下停止</source>
        <translation>Does not stop at %1 samples: keeps the latest %1 until stopped</translation>
    </message>
    <message>
        <source>已达 %1 点上限，采样已停止</source>
        <translation>Reached the limit of %1 samples; sampling stopped</translation>
    </message>
    <message>
        <source>电容</source>
        <translation>Capacitance</translation>
    </message>
    <message>
        <source>边采样边写入 CSV...</source>
        <translation>Write to CSV while sampling...</translation>
    </message>
    <message>
        <source>写入 %1 失败：%2</source>
        <translation>Writing %1 failed: %2</translation>
    </message>
</context>
<context>
    <name>halden::THaldChartMeasure</name>
    <message>
        <source>点之间连线</source>
        <translation>Lines between points</translation>
    </message>
    <message>
        <source>%1 A–B：%2 点，最小 %3，最大 %4，平均 %5，标准差 %6</source>
        <translation>%1 A–B: %2 points, min %3, max %4, mean %5, std. dev. %6</translation>
    </message>
</context>
<context>
    <name>halden::THaldChartTools</name>
    <message>
        <source>光标 A 放在此处</source>
        <translation>Cursor A here</translation>
    </message>
    <message>
        <source>光标 B 放在此处</source>
        <translation>Cursor B here</translation>
    </message>
    <message>
        <source>清除光标</source>
        <translation>Clear cursors</translation>
    </message>
    <message>
        <source>放大</source>
        <translation>Zoom in</translation>
    </message>
    <message>
        <source>缩小</source>
        <translation>Zoom out</translation>
    </message>
    <message>
        <source>向左移动</source>
        <translation>Pan left</translation>
    </message>
    <message>
        <source>向右移动</source>
        <translation>Pan right</translation>
    </message>
    <message>
        <source>全部显示</source>
        <translation>Fit all</translation>
    </message>
    <message>
        <source>跟随最新数据</source>
        <translation>Follow latest</translation>
    </message>
    <message>
        <source>锁定 Y 轴</source>
        <translation>Lock Y</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>已暂停</source>
        <translation>Paused</translation>
    </message>
</context>
<context>
    <name>halden::TLinkTexts</name>
    <message>
        <source>已连接</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>重新连接中，自 %1</source>
        <translation>reconnecting since %1</translation>
    </message>
    <message>
        <source>无法连接，自 %1</source>
        <translation>unreachable since %1</translation>
    </message>
    <message>
        <source>控制器 %1:%2 已连接，寄存器 %3 次/秒</source>
        <translation>Controller %1:%2 connected, registers %3/s</translation>
    </message>
    <message>
        <source>控制器 %1:%2 命令：%3；轮询：%4</source>
        <translation>Controller %1:%2 commands: %3; polling: %4</translation>
    </message>
    <message>
        <source>视觉端口关闭</source>
        <translation>Vision port off</translation>
    </message>
    <message>
        <source>视觉端口 %1 无法监听：%2；每 %3 秒重试</source>
        <translation>Vision port %1 cannot listen: %2; trying again every %3 s</translation>
    </message>
    <message numerus="yes">
        <source>视觉端口 %1，%n 个客户端</source>
        <translation><numerusform>Vision port %1, %n client</numerusform><numerusform>Vision port %1, %n clients</numerusform></translation>
    </message>
    <message>
        <source>共享块关闭</source>
        <translation>Shared block off</translation>
    </message>
    <message>
        <source>共享块 %1 无法创建：%2</source>
        <translation>Shared block %1 cannot be made: %2</translation>
    </message>
    <message>
        <source>共享块 %1</source>
        <translation>Shared block %1</translation>
    </message>
    <message>
        <source>命令通道 %1：%2</source>
        <translation>command channel %1: %2</translation>
    </message>
    <message>
        <source>轮询通道 %1：%2</source>
        <translation>polling channel %1: %2</translation>
    </message>
    <message>
        <source>视觉端口 %1 监听中</source>
        <translation>vision port listening on %1</translation>
    </message>
    <message>
        <source>控制器 %1:%2 %3</source>
        <translation>Controller %1:%2 %3</translation>
    </message>
    <message>
        <source>尚未连接</source>
        <translation>not connected yet</translation>
    </message>
    <message>
        <source>尚无控制器地址</source>
        <translation>no controller address yet</translation>
    </message>
    <message>
        <source>控制器地址已更改</source>
        <translation>the controller address changed</translation>
    </message>
    <message>
        <source>连接已结束</source>
        <translation>the connection ended</translation>
    </message>
    <message>
        <source>连接中断</source>
        <translation>the connection broke</translation>
    </message>
    <message>
        <source>控制器关闭了连接</source>
        <translation>the controller closed the connection</translation>
    </message>
    <message>
        <source>控制器不再接收数据，重新连接</source>
        <translation>the controller stopped taking data; reconnecting</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>stopped</translation>
    </message>
    <message>
        <source>%1 秒无应答</source>
        <translation>no reply for %1 s</translation>
    </message>
    <message>
        <source>正在查找 %1</source>
        <translation>looking up %1</translation>
    </message>
    <message>
        <source>%1 无法解析：%2</source>
        <translation>%1 does not resolve: %2</translation>
    </message>
    <message>
        <source>无法连接到 %1：%2</source>
        <translation>cannot connect to %1: %2</translation>
    </message>
    <message>
        <source>无应答，自 %1</source>
        <translation>no reply since %1</translation>
    </message>
</context>
<context>
    <name>halden::TNetworkTest</name>
    <message>
        <source>此用户不能发送 ICMP 回显（见 net.ipv4.ping_group_range），也没有找到 ping 程序（iputils-ping）</source>
        <translation>this user may not send ICMP echoes (see net.ipv4.ping_group_range) and the ping program (iputils-ping) is not installed</translation>
    </message>
    <message>
        <source>ping 程序无法启动：%1</source>
        <translation>the ping program does not start: %1</translation>
    </message>
    <message>
        <source>无法打开 ICMP 回显（IcmpCreateFile 失败）</source>
        <translation>the ICMP echo cannot be opened (IcmpCreateFile failed)</translation>
    </message>
</context>
<context>
    <name>halden::TdlgHaldenCfg</name>
    <message>
        <source>Halden配置</source>
        <translation>Halden settings</translation>
    </message>
    <message>
        <source>IP地址：</source>
        <translation>Address:</translation>
    </message>
    <message>
        <source>网络状态</source>
        <translation>Network status</translation>
    </message>
    <message>
        <source>测试网络连接</source>
        <translation>Test network</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IP地址输入错误!</source>
        <translation>The IP address is not valid!</translation>
    </message>
    <message>
        <source>网络连接中，请等待...</source>
        <translation>Testing the network, please wait...</translation>
    </message>
    <message>
        <source>网络连接成功！</source>
        <translation>The controller's address answers ping</translation>
    </message>
    <message>
        <source>网络连接失败，请重试！</source>
        <translation>No answer, please try again!</translation>
    </message>
    <message>
        <source>无法在本机测试网络：%1</source>
        <translation>The network cannot be tested here: %1</translation>
    </message>
    <message>
        <source>%1/%2 应答，丢失 %3%</source>
        <translation>%1/%2 answered, %3% loss</translation>
    </message>
    <message>
        <source>%1/%2 应答，丢失 %3%，往返 %4/%5/%6 ms</source>
        <translation>%1/%2 answered, %3% loss, rtt %4/%5/%6 ms</translation>
    </message>
    <message>
        <source>地址需要 4 个部分，这里有 %1 个</source>
        <translation>An address has 4 parts; this one has %1</translation>
    </message>
    <message>
        <source>第 %1 部分“%2”不是 0 到 254 的整数</source>
        <translation>Part %1 ("%2") is not a whole number from 0 to 254</translation>
    </message>
</context>
<context>
    <name>halden::TfrmHaldenRem</name>
    <message>
        <source>Halden放大器检测工具</source>
        <translation>Halden amplifier test tool</translation>
    </message>
    <message>
        <source>Config</source>
        <translation>Config</translation>
    </message>
    <message>
        <source>调高器监控</source>
        <translation>Front panel</translation>
    </message>
    <message>
        <source>标定曲线</source>
        <translation>Calibration</translation>
    </message>
    <message>
        <source>电容检测</source>
        <translation>Capacitance</translation>
    </message>
</context>
<context>
    <name>halden::THaldRecording</name>
    <message>
        <source>录制通信...</source>
        <translation>Record traffic...</translation>
    </message>
    <message>
        <source>把与调高器的通信录制成 pcapng 文件 (Ctrl+Shift+R)</source>
        <translation>Record the traffic with the controller into a pcapng file (Ctrl+Shift+R)</translation>
    </message>
    <message>
        <source>录制通信</source>
        <translation>Record traffic</translation>
    </message>
    <message>
        <source>pcapng 文件 (*.pcapng)</source>
        <translation>pcapng files (*.pcapng)</translation>
    </message>
    <message>
        <source>无法开始录制：%1</source>
        <translation>Cannot start recording: %1</translation>
    </message>
    <message>
        <source>停止录制</source>
        <translation>Stop recording</translation>
    </message>
    <message>
        <source>正在录制到 %1 (Ctrl+Shift+R 停止)</source>
        <translation>Recording into %1 (Ctrl+Shift+R stops)</translation>
    </message>
    <message>
        <source>录制已停止</source>
        <translation>Recording stopped</translation>
    </message>
    <message>
        <source>录制已停止：%1
%2 保存了停止前的通信。</source>
        <translation>Recording stopped: %1
%2 holds the traffic until then.</translation>
    </message>
    <message>
        <source>不分文件，例如 100M</source>
        <translation>one file; e.g. 100M</translation>
    </message>
    <message>
        <source>全部保留</source>
        <translation>keep all</translation>
    </message>
    <message>
        <source>浏览...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>文件:</source>
        <translation>File:</translation>
    </message>
    <message>
        <source>每个文件最大 (--record-limit):</source>
        <translation>Largest file (--record-limit):</translation>
    </message>
    <message>
        <source>保留文件数 (--record-files):</source>
        <translation>Files kept (--record-files):</translation>
    </message>
    <message>
        <source>请选择录制文件</source>
        <translation>Choose a file to record into</translation>
    </message>
</context>
</TS>