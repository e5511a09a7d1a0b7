#include "app_lib/tray/texts.hpp"

#include <array>

#include "app_lib/app_language.hpp"

namespace app_lib::tray {

namespace {

// English, German, Chinese, by text id.
constexpr std::array<std::array<std::string_view, 3>, kTextCount> kTexts = {{
    {"About Korvel", "Über Korvel", "关于 Korvel"},  // 0
    {"Settings…", "Einstellungen …", "设置…"},  // 1
    {"Services", "Dienste", "服务"},  // 2
    {"Hide Korvel", "Korvel ausblenden", "隐藏 Korvel"},  // 3
    {"Hide Others", "Andere ausblenden", "隐藏其他"},  // 4
    {"Show All", "Alle einblenden", "全部显示"},  // 5
    {"Quit Korvel", "Korvel beenden", "退出 Korvel"},  // 6
    {"File", "Ablage", "文件"},  // 7
    {"New Text Message    ⌃⌃", "Neue Textnachricht    ⌃⌃", "新文字消息    ⌃⌃"},  // 8
    {"Voice Message    ⌃⌥", "Sprachnachricht    ⌃⌥", "语音消息    ⌃⌥"},  // 9
    {"New Chat Voice Message    ⇧⌃⌥", "Sprachnachricht in neuem Chat    ⇧⌃⌥", "新对话语音消息    ⇧⌃⌥"},  // 10
    {"Close Window", "Fenster schließen", "关闭窗口"},  // 11
    {"Edit", "Bearbeiten", "编辑"},  // 12
    {"Undo", "Widerrufen", "撤销"},  // 13
    {"Redo", "Wiederholen", "重做"},  // 14
    {"Cut", "Ausschneiden", "剪切"},  // 15
    {"Copy", "Kopieren", "拷贝"},  // 16
    {"Paste", "Einsetzen", "粘贴"},  // 17
    {"Select All", "Alles auswählen", "全选"},  // 18
    {"View", "Darstellung", "显示"},  // 19
    {"Workspace", "Workspace", "工作区"},  // 20
    {"Compact Mode", "Kompaktmodus", "紧凑模式"},  // 21
    {"Window", "Fenster", "窗口"},  // 22
    {"Minimize", "Im Dock ablegen", "最小化"},  // 23
    {"Zoom", "Zoomen", "缩放"},  // 24
    {"Help", "Hilfe", "帮助"},  // 25
    {"Restart Onboarding…", "Einführung neu starten …", "重新开始新手引导…"},  // 26
    {"Exit Onboarding", "Einführung beenden", "退出新手引导"},  // 27
    {"Korvel Documentation", "Korvel-Dokumentation", "Korvel 文档"},  // 28
    {"What's New", "Neuigkeiten", "新功能"},  // 29
    {"Keyboard Shortcuts", "Tastenkürzel", "键盘快捷键"},  // 30
    {"Check for Updates…", "Nach Updates suchen …", "检查更新…"},  // 31
    {"Send Feedback…", "Feedback senden …", "发送反馈…"},  // 32
    {"Get Support", "Support erhalten", "获取支持"},  // 33
    {"Show Workspace", "Workspace einblenden", "显示工作区"},  // 34
    {"Hide Workspace", "Workspace ausblenden", "隐藏工作区"},  // 35
    {"Text Chat", "Text-Chat", "文字对话"},  // 36
    {"Voice Chat", "Sprach-Chat", "语音对话"},  // 37
    {"Speak agent replies", "Antworten der Agenten vorlesen", "朗读智能体回复"},  // 38
    {"Dock agent results in compact widgets", "Agenten-Ergebnisse in kompakten Widgets andocken", "将智能体结果停靠到紧凑小组件"},  // 39
    {"Theme", "Design", "主题"},  // 40
    {"Dark", "Dunkel", "深色"},  // 41
    {"Light", "Hell", "浅色"},  // 42
    {"Onboarding", "Einführung", "新手引导"},  // 43
    {"Restart", "Neu starten", "重新开始"},  // 44
    {"Skip", "Überspringen", "跳过"},  // 45
    {"Switch Account…", "Account wechseln …", "切换账户…"},  // 46
    {"Permissions", "Berechtigungen", "权限"},  // 47
    {"Accessibility", "Bedienungshilfen", "辅助功能"},  // 48
    {"Input Monitoring", "Eingabeüberwachung", "输入监控"},  // 49
    {"Microphone", "Mikrofon", "麦克风"},  // 50
    {"Speech Recognition", "Spracherkennung", "语音识别"},  // 51
    {"Screen Recording", "Bildschirmaufnahme", "屏幕录制"},  // 52
    {"Files & Folders", "Dateien und Ordner", "文件与文件夹"},  // 53
    {"Full Disk Access", "Festplattenvollzugriff", "完全磁盘访问权限"},  // 54
    {"Screen and pointer", "Bildschirm und Zeiger", "屏幕和指针"},  // 55
    {"Let agents control this PC…", "Agenten diesen PC steuern lassen …", "允许智能体操控这台电脑…"},  // 56
    {"Online Speech Recognition", "Online-Spracherkennung", "在线语音识别"},  // 57
    {"Skip Onboarding", "Einführung überspringen", "跳过新手引导"},  // 58
    {"Microphone Settings", "Mikrofoneinstellungen", "麦克风设置"},  // 59
    {"Online Speech Recognition Settings", "Einstellungen für Online-Spracherkennung", "在线语音识别设置"},  // 60
    {"Working", "Arbeitet", "工作中"},  // 61
    {"Listening", "Hört zu", "聆听中"},  // 62
    {"Sending", "Sendet", "发送中"},  // 63
    {"Speaking", "Spricht", "说话中"},  // 64
    {"Live mode", "Live-Modus", "实时模式"},  // 65
    {"Idle", "Inaktiv", "空闲"},  // 66
    {"Needs attention", "Braucht deine Aufmerksamkeit", "需要你处理"},  // 67
    {"Double-tap {keys}", "{keys} doppelt tippen", "连按两下 {keys}"},  // 68
    {"Hold {held}; double-tap {keys}", "{held} halten; {keys} doppelt tippen", "按住 {held}，连按两下 {keys}"},  // 69
    {"Hold {keys}", "{keys} halten", "按住 {keys}"},  // 70
    {"Hold {keys} and drag", "{keys} halten und ziehen", "按住 {keys} 并拖移"},  // 71
    {"{keys} + click", "{keys} + Klick", "{keys} + 点按"},  // 72
    {"Left {key}", "{key} links", "左 {key}"},  // 73
    {"Right {key}", "{key} rechts", "右 {key}"},  // 74
}};

}  // namespace

std::string_view localized_text(std::uint8_t language_index, TextId id) {
  const std::size_t column = language_index < 3 ? language_index : 0;
  return kTexts[id < kTextCount ? id : 0][column];
}

std::string_view localized_text(TextId id) { return localized_text(app_language::current_index(), id); }

}  // namespace app_lib::tray
