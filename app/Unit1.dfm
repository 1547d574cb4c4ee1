object FrmMain: TFrmMain
  Left = 203
  Top = 107
  Width = 112
  Height = 209
  BorderIcons = [biSystemMenu]
  BorderStyle = bsSizeToolWin
  Caption = 'Vostem'
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 8
    Top = 104
    Width = 19
    Height = 13
    Caption = 'Port'
    FocusControl = TxtPort
  end
  object Label2: TLabel
    Left = 56
    Top = 104
    Width = 38
    Height = 13
    Caption = 'Address'
    FocusControl = TxtAddress
  end
  object ChkOutput_1: TCheckBox
    Left = 8
    Top = 8
    Width = 65
    Height = 17
    Caption = 'Output 1'
    TabOrder = 0
  end
  object ChkOutput_2: TCheckBox
    Left = 8
    Top = 32
    Width = 65
    Height = 17
    Caption = 'Output 2'
    TabOrder = 1
  end
  object ChkOutput_3: TCheckBox
    Left = 8
    Top = 56
    Width = 65
    Height = 17
    Caption = 'Output 3'
    TabOrder = 2
  end
  object ChkOutput_4: TCheckBox
    Left = 8
    Top = 80
    Width = 65
    Height = 17
    Caption = 'Output 4'
    TabOrder = 3
  end
  object TxtPort: TEdit
    Left = 8
    Top = 120
    Width = 41
    Height = 21
    TabOrder = 4
  end
  object TxtAddress: TEdit
    Left = 56
    Top = 120
    Width = 41
    Height = 21
    TabOrder = 5
  end
  object Button1: TButton
    Left = 8
    Top = 152
    Width = 89
    Height = 25
    Caption = '&Set Outputs'
    TabOrder = 6
    OnClick = Button1Click
  end
  object MSComm1: TMSComm
    Left = 0
    Top = 0
    Width = 32
    Height = 32
    ControlData = {
      2143341208000000ED030000ED03000001568A64000006000000010000040000
      00020000600900000000080000000000000000003F00000001000000}
  end
end
