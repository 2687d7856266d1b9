<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="ISO-8859-1"/>
  <xsl:template match="/orders">
    <xsl:for-each select="order">
      <xsl:sort select="@customer"/>
      <xsl:value-of select="@customer"/>
      <xsl:text>: </xsl:text>
      <xsl:value-of select="sum(item/@qty)"/>
      <xsl:text>&#10;</xsl:text>
    </xsl:for-each>
  </xsl:template>
</xsl:stylesheet>
